# Installation (`make install`, `cmake --install`) and the Debian package
# (`make deb`, CPack): the tool with its stubs inside, its manual pages, bash
# completion, the README and the licences.
include(GNUInstallDirs)
find_program(HELP2MAN help2man REQUIRED)

set(TORVEL_DOC_OUT ${CMAKE_BINARY_DIR}/doc)
set(TORVEL_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/torvel-onefile)

add_custom_command(
  OUTPUT ${TORVEL_DOC_OUT}/torvel-onefile.1 ${TORVEL_DOC_OUT}/torvel-onefile.1.gz
         ${TORVEL_DOC_OUT}/torvel-onefile-app.7 ${TORVEL_DOC_OUT}/torvel-onefile-app.7.gz
         ${TORVEL_DOC_OUT}/changelog.gz
  COMMAND ${CMAKE_SOURCE_DIR}/doc/build-man.sh $<TARGET_FILE:torvel-onefile> ${CMAKE_SOURCE_DIR}
          ${TORVEL_DOC_OUT} ${PROJECT_VERSION}
  DEPENDS torvel-onefile ${CMAKE_SOURCE_DIR}/doc/build-man.sh ${CMAKE_SOURCE_DIR}/doc/all-help.sh
          ${CMAKE_SOURCE_DIR}/doc/torvel-onefile.h2m ${CMAKE_SOURCE_DIR}/doc/md2man.awk ${CMAKE_SOURCE_DIR}/README.md
  COMMENT "Manual pages"
  VERBATIM)
add_custom_target(torvel_man ALL DEPENDS ${TORVEL_DOC_OUT}/torvel-onefile.1.gz)

install(TARGETS torvel-onefile RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${TORVEL_DOC_OUT}/torvel-onefile.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${TORVEL_DOC_OUT}/torvel-onefile-app.7.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man7)
install(FILES ${CMAKE_SOURCE_DIR}/completion/torvel-onefile
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/LICENSE ${CMAKE_SOURCE_DIR}/doc/LICENSE.zstd
              ${CMAKE_SOURCE_DIR}/doc/copyright ${TORVEL_DOC_OUT}/changelog.gz
        DESTINATION ${TORVEL_DOC_DIR})

# The Debian package. Depends come from the binary (dpkg-shlibdeps), the
# version from the project.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME torvel-onefile)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Torvel onefile developers <torvel-onefile@example.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "pack a directory into one self-extracting executable
torvel-onefile turns a directory into a single executable for Linux x86-64.
Running that file unpacks the application into a fresh private directory,
runs it with the same arguments, removes the directory and ends as the
application ended. The tool also lists, verifies and extracts such files.
.
Every packed application carries a small launcher that contains the
Zstandard decoder under its BSD licence; see
/usr/share/doc/torvel-onefile/LICENSE.zstd.")
include(CPack)
