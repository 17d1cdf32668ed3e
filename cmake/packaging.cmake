# Installation and packages. `cmake --install` puts the vell executable,
# vell-relay beside it in the builds that have the relay, and their
# documents into the prefix; nothing from the tests or the
# benchmarks is installed. CPack turns the same rules into a Debian package
# on Linux and a ZIP archive for Windows; scripts/package builds both and
# scripts/check-packages checks them.

include(GNUInstallDirs)

if(WIN32)
  # A ZIP that unpacks to vell.exe with its documents beside it. The cross
  # build links statically, so the executable needs no DLLs of its own.
  set(vell_bin_dir .)
  set(vell_doc_dir .)
else()
  set(vell_bin_dir ${CMAKE_INSTALL_BINDIR})
  set(vell_doc_dir ${CMAKE_INSTALL_DOCDIR})
endif()

install(TARGETS vell RUNTIME DESTINATION ${vell_bin_dir} COMPONENT vell)
if(TARGET vell_relay_main)
  # `vell relay` runs it from the directory vell is in.
  install(TARGETS vell_relay_main RUNTIME DESTINATION ${vell_bin_dir} COMPONENT vell)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${vell_doc_dir} COMPONENT vell)
# Every document that the README links to, so that its links work where it is installed.
install(FILES ${PROJECT_SOURCE_DIR}/docs/reference.md ${PROJECT_SOURCE_DIR}/docs/benchmarks.md
              ${PROJECT_SOURCE_DIR}/docs/reliability.md ${PROJECT_SOURCE_DIR}/docs/security.md
        DESTINATION ${vell_doc_dir}/docs COMPONENT vell)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION ${vell_doc_dir} COMPONENT vell)

if(NOT WIN32)
  # The man page compressed as Debian installs man pages (-n: no name or
  # time stamp, so the package is the same from build to build), and the
  # bash completion where bash-completion looks for it by command name.
  set(vell_man_gz ${CMAKE_BINARY_DIR}/vell.1.gz)
  add_custom_command(OUTPUT ${vell_man_gz}
                     COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/docs/vell.1 > ${vell_man_gz}
                     DEPENDS ${PROJECT_SOURCE_DIR}/docs/vell.1 VERBATIM)
  add_custom_target(vell_man_page ALL DEPENDS ${vell_man_gz})
  install(FILES ${vell_man_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT vell)
  install(FILES ${PROJECT_SOURCE_DIR}/completions/vell.bash
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME vell COMPONENT vell)
endif()

set(CPACK_PACKAGE_NAME vell)
set(CPACK_PACKAGE_VENDOR "The vell developers")
set(CPACK_PACKAGE_CONTACT "The vell developers <vell-dev@example.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "listener that serves one software agent on one machine")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "vell serves one software agent on one machine: it fires the agent's\n"
       "scheduled alarms, receives messages from other agents over loopback TCP,\n"
       "keeps undelivered messages in a SQLite spool, and prints what the agent\n"
       "must act on as EVENT lines on its standard output. The same executable\n"
       "sends messages, schedules alarms and stops a running listener; vell-relay,\n"
       "beside it, carries messages between homes through a NATS server.")
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_STRIP_FILES ON)
set(CPACK_VERBATIM_VARIABLES ON)
# Source packages are not made; keep build trees out should anyone try.
set(CPACK_SOURCE_IGNORE_FILES "/build/" "/\\\\.git/")

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME "vell-${PROJECT_VERSION}-windows-x86_64")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # vell links only the C library dynamically, vell-relay also the NATS
  # client; dpkg-shlibdeps (package dpkg-dev) turns them into the Depends field.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

include(CPack)
