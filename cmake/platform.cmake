# Every platform choice of the build, in one place. CMAKE_SYSTEM_NAME picks
# the system's choices; HALVO_PORTABLE=ON replaces the Linux-only calls by
# their POSIX forms (the ones macOS has) so that they are built and tested
# on Linux too.
#
#   HALVO_PLATFORM_SOURCES   src/common/platform files: one implementation per seam,
#                            the config home (~/.config; ~/Library/Application Support)
#                            and the spelling of a stat record's times
#   HALVO_NOTIFIER_BACKEND   src/agent/watch file that defines NewNotifier
#
# The service definitions (a systemd user unit, a launchd agent) are plain
# files that packaging/ installs on every system; the user enables the one
# of their system.
option(HALVO_PORTABLE "build the POSIX implementations of the platform seams, and the stat-walk poller as notifier" OFF)

if(CMAKE_SYSTEM_NAME STREQUAL "Darwin")
  set(HALVO_CONFIG_HOME_SOURCE config_home_macos.cc)
  set(HALVO_STAT_TIMES_SOURCE stat_times_macos.cc)
else()
  set(HALVO_CONFIG_HOME_SOURCE config_home_linux.cc)
  set(HALVO_STAT_TIMES_SOURCE stat_times_linux.cc)
endif()

if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT HALVO_PORTABLE)
  set(HALVO_PLATFORM_VARIANT linux)
  set(HALVO_PLATFORM_SOURCES dir_read_linux.cc file_advice_linux.cc file_system_kind_linux.cc random_bytes_linux.cc
                             socket_calls_linux.cc thread_name_linux.cc
                             wakeup_eventfd.cc)
  set(HALVO_NOTIFIER_BACKEND inotify_notifier.cc)
else()
  # macOS and other POSIX systems, and Linux with HALVO_PORTABLE.
  set(HALVO_PLATFORM_VARIANT posix)
  set(HALVO_PLATFORM_SOURCES dir_read_posix.cc file_advice_none.cc random_bytes_posix.cc socket_calls_posix.cc
                             thread_name_none.cc wakeup_pipe.cc)
  if(CMAKE_SYSTEM_NAME STREQUAL "Darwin")
    list(APPEND HALVO_PLATFORM_SOURCES file_system_kind_macos.cc)
  else()
    list(APPEND HALVO_PLATFORM_SOURCES file_system_kind_posix.cc)
  endif()
  set(HALVO_NOTIFIER_BACKEND poll_notifier_factory.cc)
endif()
list(APPEND HALVO_PLATFORM_SOURCES open_file_limit.cc random_device.cc
                                   ${HALVO_CONFIG_HOME_SOURCE} ${HALVO_STAT_TIMES_SOURCE})
message(STATUS "Platform: ${CMAKE_SYSTEM_NAME}, ${HALVO_PLATFORM_VARIANT} seams, notifier ${HALVO_NOTIFIER_BACKEND}")
