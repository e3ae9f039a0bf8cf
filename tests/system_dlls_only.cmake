# Fails when quelbex.exe imports a DLL that a plain Windows does not have. OLE32 is COM, through
# which the PNGs of quelbex-batch --preview reach Windows' own encoder (WIC); BCRYPT is CNG, the
# SHA-256 of the records (in every Windows since Vista).
execute_process(COMMAND ${OBJDUMP} -p ${EXE} OUTPUT_VARIABLE dump RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "objdump failed on ${EXE}")
endif()
string(REGEX MATCHALL "DLL Name: [^\r\n]+" imports "${dump}")
foreach(line IN LISTS imports)
  string(REPLACE "DLL Name: " "" dll "${line}")
  string(TOUPPER "${dll}" dll)
  if(NOT dll MATCHES "^(KERNEL32|USER32|MSVCRT|OLE32|BCRYPT)\\.DLL$")
    message(FATAL_ERROR "quelbex.exe needs ${dll}, which Windows does not ship")
  endif()
  message(STATUS "imports ${dll}")
endforeach()
