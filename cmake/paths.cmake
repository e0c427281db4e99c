# The service's fixed paths, written here once. The C++ defaults
# (corvane/paths.h, from paths.h.in), the systemd unit, the Debian conffiles
# and postrm and the Makefile's `run` check take them from here;
# tests/unit/deploy/deploy_files_test.cc checks every document and manifest that
# repeats them by hand (README, docs/, deploy/). Operators choose other paths with
# --config and log.log_path, not by building again.
set(CORVANE_CONFIG_DIR "/etc/tamlo-exporter")
set(CORVANE_CONFIG_FILE "${CORVANE_CONFIG_DIR}/corvane.yaml")
set(CORVANE_LOG_DIR "/var/log/tamlo-exporter")
set(CORVANE_LOG_FILE "${CORVANE_LOG_DIR}/corvane.log")

# systemd's LogsDirectory= names a directory below /var/log.
if(NOT CORVANE_LOG_DIR MATCHES "^/var/log/([^/]+)$")
  message(FATAL_ERROR "CORVANE_LOG_DIR must be one directory below /var/log: ${CORVANE_LOG_DIR}")
endif()
set(CORVANE_LOGS_DIRECTORY "${CMAKE_MATCH_1}")
