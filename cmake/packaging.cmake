# Install rules and the Debian package (CPack). `cmake --install build` puts the
# binary, the systemd unit, the example configuration, the operator documents, the
# copyright statement and the changelog in place; `cpack -G DEB` (the `package` target) builds corvane_<version>_<arch>.deb
# from the same rules, with the prefix /usr.
#
# The configuration lives at the fixed path the binary reads by default, whatever the
# prefix; an existing one is never overwritten by an install. The systemd unit, the
# socket and the socket-activation drop-in name the binary under the prefix actually
# used (corvane_install_configured below).
include(GNUInstallDirs)

set(CORVANE_DEPLOY_DIR "${PROJECT_SOURCE_DIR}/deploy")
set(CORVANE_DOC_SUBDIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/corvane")

set(CORVANE_MAN1_SUBDIR "${CMAKE_INSTALL_MANDIR}/man1")

# corvane_install_gzipped(<destination> <name> FILE <path>)
# corvane_install_gzipped(<destination> <name> COMMAND <command> [<arg>...])
#
# Installs <destination>/<name>, compressed with `gzip -9n` as Debian wants changelogs
# and manual pages (no name or time stamp, so that two builds give the same package),
# from a file or from what a command prints on standard output. The work is done at
# install time, so a command may run a built program, e.g. the manual page:
#   corvane_install_gzipped(${CORVANE_MAN1_SUBDIR} corvane.1.gz COMMAND $<TARGET_FILE:corvane> --help-man)
# Empty content stops the install: a command that printed on standard error instead.
function(corvane_install_gzipped destination name)
  cmake_parse_arguments(ARG "" "FILE" "COMMAND" ${ARGN})
  set(dir "${PROJECT_BINARY_DIR}/packaging")
  string(REGEX REPLACE "\\.gz$" "" plain "${dir}/${name}")
  if(ARG_FILE)
    set(make_plain "set(_plain \"${ARG_FILE}\")")
  elseif(ARG_COMMAND)
    list(JOIN ARG_COMMAND "\" \"" command)
    set(make_plain "
      set(_plain \"${plain}\")
      execute_process(COMMAND \"${command}\" OUTPUT_FILE \"\${_plain}\" RESULT_VARIABLE _result)
      if(NOT _result EQUAL 0)
        message(FATAL_ERROR \"Could not make ${name}: the command failed (\${_result})\")
      endif()")
  else()
    message(FATAL_ERROR "corvane_install_gzipped(${name}): FILE or COMMAND is required")
  endif()
  install(CODE "
    file(MAKE_DIRECTORY \"${dir}\")
    ${make_plain}
    file(SIZE \"\${_plain}\" _size)
    if(_size EQUAL 0)
      message(FATAL_ERROR \"Could not make ${name}: \${_plain} is empty\")
    endif()
    execute_process(COMMAND gzip -9n -c \"\${_plain}\" OUTPUT_FILE \"${dir}/${name}\"
                    RESULT_VARIABLE _result)
    if(NOT _result EQUAL 0)
      message(FATAL_ERROR \"Could not make ${name}: gzip: \${_result}\")
    endif()
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${destination}\" TYPE FILE
         PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES \"${dir}/${name}\")
  ")
endfunction()

install(TARGETS corvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# corvane_install_configured(<template> <destination>)
#
# Installs deploy/<template> (named without its .in) into <destination> under the
# prefix, in two steps: the service's paths (cmake/paths.cmake) are filled in when
# the build is configured, into ${PROJECT_BINARY_DIR}/deploy/<template>, which the
# unit tests read; @CORVANE_BINDIR@ and @CORVANE_DOCDIR@ are filled in at install
# time, so that the file names the binary and the documents under the prefix
# actually used (`cmake --install --prefix` included). The first step keeps those
# two placeholders by standing them for themselves.
function(corvane_install_configured template destination)
  string(REGEX REPLACE "\\.in$" "" name "${template}")
  set(CORVANE_BINDIR "@CORVANE_BINDIR@")
  set(CORVANE_DOCDIR "@CORVANE_DOCDIR@")
  configure_file(${CORVANE_DEPLOY_DIR}/${template} ${PROJECT_BINARY_DIR}/deploy/${template} @ONLY)
  install(CODE "
    set(_file \"${PROJECT_BINARY_DIR}/packaging/${name}\")
    set(CORVANE_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    set(CORVANE_DOCDIR \"\${CMAKE_INSTALL_PREFIX}/${CORVANE_DOC_SUBDIR}\")
    configure_file(\"${PROJECT_BINARY_DIR}/deploy/${template}\" \"\${_file}\" @ONLY)
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${destination}\" TYPE FILE
         FILES \"\${_file}\")
  ")
endfunction()
corvane_install_configured(corvane.service.in lib/systemd/system)
# Socket activation, for operators who enable it (docs/security.md): the socket,
# and the drop-in that makes the service take it.
corvane_install_configured(corvane.socket.in lib/systemd/system)
corvane_install_configured(socket-activation.conf.in ${CORVANE_DOC_SUBDIR}/examples/systemd)
# The rights to read the host's other network namespaces, for operators who turn them on.
install(FILES ${CORVANE_DEPLOY_DIR}/netns.conf DESTINATION ${CORVANE_DOC_SUBDIR}/examples/systemd)
install(FILES ${CORVANE_DEPLOY_DIR}/corvane.sysusers.conf
        DESTINATION lib/sysusers.d RENAME corvane.conf)

# Keep an operator's edited configuration: only a missing file is installed. The
# package's staging root is always empty, so the package always carries it.
install(CODE "
  if(NOT EXISTS \"\$ENV{DESTDIR}${CORVANE_CONFIG_FILE}\")
    file(INSTALL DESTINATION \"${CORVANE_CONFIG_DIR}\" TYPE FILE
         PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
         FILES \"${CORVANE_DEPLOY_DIR}/corvane.yaml\")
  else()
    message(STATUS \"Kept: \$ENV{DESTDIR}${CORVANE_CONFIG_FILE}\")
  endif()
")

install(FILES docs/metrics.md docs/configuration.md docs/operations.md docs/security.md
        DESTINATION ${CORVANE_DOC_SUBDIR})
# The copyright statement as Debian states it (machine-readable): corvane's own
# (deploy/debian/copyright, pointing at the system's copy of the Apache License 2.0),
# then those of the libraries whose code the binary holds, found in what the build
# did: the linker's map and ninja's dependency log (scripts/gen-copyright.py).
# A container image built from the package keeps it: slim images drop every
# document but the copyright files.
find_program(CORVANE_PYTHON3 python3)
if(NOT CMAKE_GENERATOR MATCHES "Ninja")
  message(WARNING "The copyright statement reads ninja's dependency log: install and "
                  "package need the Ninja generator")
endif()
install(CODE "
  if(NOT EXISTS \"${CORVANE_PYTHON3}\")
    message(FATAL_ERROR \"python3 writes the copyright statement: scripts/install-deps.sh build\")
  endif()
  set(_copyright \"${PROJECT_BINARY_DIR}/packaging/copyright\")
  execute_process(
    COMMAND \"${CORVANE_PYTHON3}\" \"${PROJECT_SOURCE_DIR}/scripts/gen-copyright.py\"
            --own \"${CORVANE_DEPLOY_DIR}/debian/copyright\" --binary \"$<TARGET_FILE:corvane>\"
            --link-map \"${PROJECT_BINARY_DIR}/corvane.map\" --build-dir \"${PROJECT_BINARY_DIR}\"
            --ninja \"${CMAKE_MAKE_PROGRAM}\" --output \"\${_copyright}\"
    RESULT_VARIABLE _result)
  if(NOT _result EQUAL 0)
    message(FATAL_ERROR \"Could not write the copyright statement (\${_result})\")
  endif()
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CORVANE_DOC_SUBDIR}\" TYPE FILE
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES \"\${_copyright}\")
")
# The changelog compressed as Debian ships it.
corvane_install_gzipped(${CORVANE_DOC_SUBDIR} changelog.gz FILE ${CORVANE_DEPLOY_DIR}/debian/changelog)
# The manual page, as the binary writes it.
corvane_install_gzipped(${CORVANE_MAN1_SUBDIR} corvane.1.gz COMMAND $<TARGET_FILE:corvane> --help-man)
install(DIRECTORY ${CORVANE_DEPLOY_DIR}/prometheus ${CORVANE_DEPLOY_DIR}/grafana
                  ${CORVANE_DEPLOY_DIR}/kubernetes
        DESTINATION ${CORVANE_DOC_SUBDIR}/examples)

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "corvane")
set(CPACK_PACKAGE_VERSION "${CORVANE_VERSION}")
set(CPACK_PACKAGE_VENDOR "corvane")
set(CPACK_PACKAGE_CONTACT "corvane maintainers <corvane@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Network metrics of this host for Prometheus")
set(CPACK_PACKAGE_DESCRIPTION
    "corvane serves the network metrics of its host to Prometheus: interface traffic\n"
    "and error counters, interface attributes, protocol and socket statistics, ARP\n"
    "entries and connection-tracking counters. It runs as a hardened systemd service.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# Library dependencies come from the binary itself; nothing else is required.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# conffiles and postrm name the service's paths.
set(CORVANE_DEBIAN_DIR "${PROJECT_BINARY_DIR}/packaging/debian")
configure_file(${CORVANE_DEPLOY_DIR}/debian/conffiles.in ${CORVANE_DEBIAN_DIR}/conffiles @ONLY)
configure_file(${CORVANE_DEPLOY_DIR}/debian/postrm.in ${CORVANE_DEBIAN_DIR}/postrm @ONLY)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${CORVANE_DEBIAN_DIR}/conffiles;${CORVANE_DEPLOY_DIR}/debian/postinst;${CORVANE_DEPLOY_DIR}/debian/prerm;${CORVANE_DEBIAN_DIR}/postrm")
include(CPack)
