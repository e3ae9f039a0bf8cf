# Installing and packing quelbex. Included at the end of the top CMakeLists.txt.
#
#   cmake --install build [--strip]   the programs, the manual pages, README, CHANGELOG and LICENSE,
#                                     and the bash completion, under GNUInstallDirs
#   cpack -G DEB   (in a Linux build)  quelbex_<version>_<arch>.deb
#   cpack -G ZIP   (in the MinGW build) quelbex-<version>-win64.zip
#
# Install components: the targets' own rules are "Unspecified"; "doc" is what every install has;
# "plain" is what a plain install has and the .deb has in another form (LICENSE, the uncompressed
# manual pages); "deb" and "zip" are only in their package. The .deb packs Unspecified, doc and
# deb, the zip only zip: a new install rule for a package must name its component here too.
set(QUELBEX_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)

set(CPACK_PACKAGE_NAME quelbex)
set(CPACK_PACKAGE_VENDOR "the quelbex authors")
set(CPACK_PACKAGE_CONTACT "quelbex developers <quelbex@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "convert scanning-probe scan files into image files")
set(CPACK_PACKAGE_DESCRIPTION [[
quelbex converts a scanning-probe scan file (.spm: a 512-byte header and a
raster of 16-bit samples) into an image file (.img: a 260-byte header and the
samples) for analysis software. It shifts the samples into an unsigned range,
stretches them to 0-4095, and derives three extents from the scan header.

The output is exact to the byte, every failure is reported on standard error
and shows in the exit status, the image is flushed to disk, and the scan file
is never written to. quelbex-batch converts many scan files with one command.]])
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)

install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  ${PROJECT_SOURCE_DIR}/docs/formats.md ${PROJECT_SOURCE_DIR}/docs/design.md
  ${PROJECT_SOURCE_DIR}/docs/cluster.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT doc)
# The Slurm recipe that docs/cluster.md quotes, to copy and submit.
install(FILES ${PROJECT_SOURCE_DIR}/examples/slurm/convert.sbatch
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT doc)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT plain)

if(WIN32)
  # Each program's manifest (UTF-8 code page, long paths, asInvoker, Windows 10 and 11) and
  # version resource, the same but for its name and description.
  function(quelbex_exe_resources program description)
    set(QUELBEX_PROGRAM ${program})
    set(QUELBEX_PROGRAM_DESCRIPTION "${description}")
    set(QUELBEX_MANIFEST ${CMAKE_CURRENT_BINARY_DIR}/${program}.manifest)
    configure_file(${QUELBEX_PACKAGING_DIR}/quelbex.manifest.in ${QUELBEX_MANIFEST} @ONLY)
    configure_file(${QUELBEX_PACKAGING_DIR}/quelbex.rc.in ${program}.rc @ONLY)
    target_sources(${program} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${program}.rc)
    set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/${program}.rc
      TARGET_DIRECTORY ${program} PROPERTIES OBJECT_DEPENDS ${QUELBEX_MANIFEST})
  endfunction()
  quelbex_exe_resources(quelbex "quelbex: converts scan files (.spm) into image files (.img)")
  quelbex_exe_resources(quelbex-batch
    "quelbex-batch: converts many scan files (.spm) into image files (.img) at once")

  # The zip: quelbex.exe and quelbex-batch.exe beside a README.txt for Windows users and
  # LICENSE.txt, with Windows line ends.
  set(zip_dir ${CMAKE_CURRENT_BINARY_DIR}/zip)
  foreach(pair "packaging/windows/README.txt;README.txt" "LICENSE;LICENSE.txt")
    list(GET pair 0 from)
    list(GET pair 1 to)
    file(READ ${PROJECT_SOURCE_DIR}/${from} text)
    string(REPLACE "\r\n" "\n" text "${text}")
    string(REPLACE "\n" "\r\n" text "${text}")
    file(WRITE ${zip_dir}/${to} "${text}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${from})
    install(FILES ${zip_dir}/${to} DESTINATION . COMPONENT zip EXCLUDE_FROM_ALL)
  endforeach()
  install(TARGETS quelbex quelbex-batch RUNTIME DESTINATION . COMPONENT zip EXCLUDE_FROM_ALL)

  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME quelbex-${PROJECT_VERSION}-win64)
  set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};quelbex;zip;/")
else()
  # Debian's hardening: relocations read-only and bound at start.
  foreach(program quelbex quelbex-batch)
    if(TARGET ${program})
      target_link_options(${program} PRIVATE LINKER:-z,relro,-z,now)
    endif()
  endforeach()

  # Every page in docs/, with the project version put in.
  file(GLOB man_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.1)
  set(QUELBEX_MAN_PAGES)
  foreach(page IN LISTS man_sources)
    get_filename_component(name ${page} NAME)
    configure_file(${page} ${CMAKE_CURRENT_BINARY_DIR}/man/${name} @ONLY)
    list(APPEND QUELBEX_MAN_PAGES ${CMAKE_CURRENT_BINARY_DIR}/man/${name})
  endforeach()
  install(FILES ${QUELBEX_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT plain)
  install(FILES ${QUELBEX_PACKAGING_DIR}/quelbex.bash
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME quelbex COMPONENT doc)
  install(FILES ${QUELBEX_PACKAGING_DIR}/quelbex-batch.bash
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME quelbex-batch
    COMPONENT doc)

  # Debian's forms: manual pages and changelog gzipped without a name or time stamp, the licence
  # as a machine-readable copyright file.
  set(deb_dir ${CMAKE_CURRENT_BINARY_DIR}/deb)
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
  string(REGEX REPLACE "^.*\n\n(Permission)" "\\1" license "${license}")
  string(STRIP "${license}" license)
  string(REGEX REPLACE "\n\n" "\n.\n" license "${license}")
  string(REPLACE "\n" "\n " license "${license}")
  set(QUELBEX_LICENSE_PARAGRAPH " ${license}")
  configure_file(${QUELBEX_PACKAGING_DIR}/debian/copyright.in ${deb_dir}/copyright @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
  install(FILES ${deb_dir}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR}
    COMPONENT deb EXCLUDE_FROM_ALL)

  set(gzipped)
  foreach(file IN LISTS QUELBEX_MAN_PAGES ITEMS ${QUELBEX_PACKAGING_DIR}/debian/changelog)
    get_filename_component(name ${file} NAME)
    add_custom_command(OUTPUT ${deb_dir}/${name}.gz
      COMMAND ${CMAKE_COMMAND} -E copy ${file} ${deb_dir}/${name}
      COMMAND gzip -9nf ${deb_dir}/${name}
      DEPENDS ${file} VERBATIM)
    list(APPEND gzipped ${deb_dir}/${name}.gz)
  endforeach()
  add_custom_target(quelbex_deb_files ALL DEPENDS ${gzipped})
  list(FILTER gzipped EXCLUDE REGEX "/changelog\\.gz$")
  install(FILES ${gzipped} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT deb EXCLUDE_FROM_ALL)
  install(FILES ${deb_dir}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR}
    COMPONENT deb EXCLUDE_FROM_ALL)

  # The service of a watch (quelbex-watch@NAME, configured in /etc/quelbex/watch-NAME.conf) and
  # the example of that configuration. The unit goes where systemd looks for a package's units.
  install(FILES "${QUELBEX_PACKAGING_DIR}/systemd/quelbex-watch@.service"
    DESTINATION lib/systemd/system COMPONENT deb EXCLUDE_FROM_ALL)
  install(FILES ${QUELBEX_PACKAGING_DIR}/systemd/watch-example.conf
    DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT deb EXCLUDE_FROM_ALL)
  # The service runs as the system user quelbex, which the postinst creates from this file.
  install(FILES ${QUELBEX_PACKAGING_DIR}/systemd/quelbex.sysusers DESTINATION lib/sysusers.d
    RENAME quelbex.conf COMPONENT deb EXCLUDE_FROM_ALL)

  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION science)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # The completions work once bash-completion loads them, and the manual pages once man is there.
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "bash-completion, man-db")
  # adduser makes the user where systemd-sysusers is missing; dpkg's own permissions (0755) on it.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${QUELBEX_PACKAGING_DIR}/debian/postinst)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_INSTALL_CMAKE_PROJECTS
    "${CMAKE_BINARY_DIR};quelbex;Unspecified;/"
    "${CMAKE_BINARY_DIR};quelbex;doc;/"
    "${CMAKE_BINARY_DIR};quelbex;deb;/")
endif()

# ---- The Python module's package, python3-quelbex, from the same CPack run ----
# Each package is a group of components: quelbex keeps Unspecified, doc and deb as above; the
# module (component python, python/CMakeLists.txt) is a package of its own, for Debian 12's
# interpreter.
if(QUELBEX_PYTHON AND NOT WIN32)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
  foreach(component UNSPECIFIED DOC DEB)
    set(CPACK_COMPONENT_${component}_GROUP main)
  endforeach()
  set(CPACK_DEBIAN_MAIN_PACKAGE_NAME quelbex)
  # The user of the watch's service is quelbex's alone: the module's package makes none.
  set(CPACK_DEBIAN_MAIN_PACKAGE_DEPENDS "${CPACK_DEBIAN_PACKAGE_DEPENDS}")
  set(CPACK_DEBIAN_MAIN_PACKAGE_CONTROL_EXTRA "${CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA}")
  unset(CPACK_DEBIAN_PACKAGE_DEPENDS)
  unset(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA)
  # Each package's description opens with its own summary line. CPack puts the shared summary
  # before each component's description unless that summary is CPack's default
  # (CPACK_DEFAULT_PACKAGE_DESCRIPTION_SUMMARY, "<project> built using CMake"): it is set to that.
  set(CPACK_DEBIAN_MAIN_DESCRIPTION
    "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}\n${CPACK_PACKAGE_DESCRIPTION}")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
  set(CPACK_COMPONENT_PYTHON_GROUP python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-quelbex)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3 (>= 3.11), python3 (<< 3.12), python3-numpy")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_RECOMMENDS "")
  set(CPACK_DEBIAN_PYTHON_DESCRIPTION [[
Python 3 module for quelbex's scan and image files as numpy arrays
The Python 3 module quelbex reads scan files (.spm) and image files (.img) as
numpy arrays without a copy, and converts and verifies them with quelbex's own
conversion, to the same bytes as the program quelbex.]])
  target_link_options(_quelbex PRIVATE LINKER:-z,relro,-z,now)
  install(FILES ${deb_dir}/copyright ${deb_dir}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/python3-quelbex COMPONENT python EXCLUDE_FROM_ALL)
  set(CPACK_COMPONENTS_ALL Unspecified doc deb python)
  set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};quelbex;ALL;/")
endif()
include(CPack)

if(BUILD_TESTING)
  # Python 3 was found with the tests, in the top CMakeLists.txt.
  set(package_tests ${PROJECT_SOURCE_DIR}/tests/package)
  # A test whose tool is missing ends with 77 and counts as skipped. The interpreters are named by
  # path, not as imported targets, which a cross build would run through the emulator.
  function(quelbex_package_test name)
    add_test(NAME package.${name} COMMAND ${ARGN})
    set_tests_properties(package.${name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
  endfunction()

  if(WIN32)
    quelbex_package_test(ExeResources bash ${package_tests}/exe_resources_test.sh
      ${CMAKE_OBJDUMP} ${CMAKE_RC_COMPILER} ${PROJECT_VERSION}
      $<TARGET_FILE:quelbex> $<TARGET_FILE:quelbex-batch>)
    quelbex_package_test(ExeNamesInAnyScript ${Python3_EXECUTABLE}
      ${package_tests}/unicode_names_test.py
      $<TARGET_FILE:quelbex> "${QUELBEX_EMULATOR_WORDS}" ${PROJECT_SOURCE_DIR}/examples)
    quelbex_package_test(Zip ${Python3_EXECUTABLE} ${package_tests}/zip_test.py ${CMAKE_BINARY_DIR}
      ${PROJECT_SOURCE_DIR} ${PROJECT_VERSION} ${CMAKE_OBJDUMP} "${QUELBEX_EMULATOR_WORDS}"
      "${QUELBEX_LINUX_QUELBEX}")
  else()
    foreach(tool groff mandoc)
      quelbex_package_test(ManPage.${tool} bash ${package_tests}/man_lint_test.sh ${tool}
        ${QUELBEX_MAN_PAGES})
    endforeach()
    quelbex_package_test(Completion bash ${package_tests}/completion_test.sh
      ${QUELBEX_PACKAGING_DIR}/quelbex.bash)
    quelbex_package_test(BatchCompletion bash ${package_tests}/completion_batch_test.sh
      ${QUELBEX_PACKAGING_DIR}/quelbex-batch.bash ${CMAKE_BINARY_DIR})
    quelbex_package_test(Install bash ${package_tests}/install_test.sh ${CMAKE_BINARY_DIR}
      ${PROJECT_VERSION})
    # One .deb, made once, for the tests of its contents and of lintian.
    set(deb_out ${CMAKE_CURRENT_BINARY_DIR}/package-test)
    quelbex_package_test(Deb.Build bash ${package_tests}/deb_build.sh ${CMAKE_BINARY_DIR} ${deb_out})
    quelbex_package_test(Deb.Contents bash ${package_tests}/deb_contents_test.sh
      ${deb_out}/quelbex.deb $<TARGET_FILE:quelbex> ${PROJECT_SOURCE_DIR} ${PROJECT_VERSION})
    quelbex_package_test(Deb.Lintian bash ${package_tests}/deb_lintian_test.sh
      ${deb_out}/quelbex.deb)
    quelbex_package_test(Deb.WatchService bash ${package_tests}/watch_service_test.sh
      ${deb_out}/quelbex.deb)
    quelbex_package_test(Deb.User bash ${package_tests}/deb_user_test.sh ${deb_out}/quelbex.deb)
    if(QUELBEX_PYTHON)
      quelbex_package_test(Deb.Python bash ${package_tests}/python_deb_test.sh
        ${deb_out}/python3-quelbex.deb ${PYTHON_EXECUTABLE})
      quelbex_package_test(Deb.PythonLintian bash ${package_tests}/deb_lintian_test.sh
        ${deb_out}/python3-quelbex.deb)
      set_tests_properties(package.Deb.Python package.Deb.PythonLintian
        PROPERTIES FIXTURES_REQUIRED quelbex_deb)
    endif()
    set_tests_properties(package.Deb.Build PROPERTIES FIXTURES_SETUP quelbex_deb)
    set_tests_properties(package.Deb.Contents package.Deb.Lintian package.Deb.WatchService
      package.Deb.User PROPERTIES FIXTURES_REQUIRED quelbex_deb)
  endif()
endif()
