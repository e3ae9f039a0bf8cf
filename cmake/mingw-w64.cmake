# Cross build of quelbex.exe with Debian's MinGW-w64 (g++-mingw-w64-x86-64-posix):
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# The tests then run through Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# No runtime DLLs to ship: the C++ and winpthread runtimes are linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

find_program(QUELBEX_WINE NAMES wine64 wine)
find_program(QUELBEX_SETARCH setarch)
if(QUELBEX_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUELBEX_WINE})
  # About one start of Wine in several thousand fails before the program runs ("failed to map the
  # shared user data", status 1 and, with WINEDEBUG=-all, not a word), when the randomised layout
  # of the process takes an address that Wine must have. Without randomisation the layout is the
  # same at every start. setarch execs Wine: a test's signal still reaches Wine's own process.
  if(QUELBEX_SETARCH)
    execute_process(COMMAND ${QUELBEX_SETARCH} -R true RESULT_VARIABLE refused
                    OUTPUT_QUIET ERROR_QUIET)
    if(refused EQUAL 0)
      set(CMAKE_CROSSCOMPILING_EMULATOR ${QUELBEX_SETARCH} -R ${QUELBEX_WINE})
    endif()
  endif()
endif()
