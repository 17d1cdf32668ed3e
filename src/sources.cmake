# The core's sources, in one list for every build that compiles them: the
# main build (src/CMakeLists.txt) and the fuzz targets (fuzz/CMakeLists.txt).
#
#   vell_add_core_sources(<target> <version>)
#
# adds the portable sources, the platform files this system needs and the
# version header generated for <version> to a library target, and the
# include directories to its interface.

set(VELL_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR})

set(vell_core_sources
  common/fatal.cpp
  common/platform/console.cpp
  common/platform/env.cpp
  common/platform/file_lock.cpp
  common/platform/socket.cpp
  common/platform/socket_address.cpp
  common/text/json_depth.cpp
  common/text/json_string.cpp
  common/text/json_tokens.cpp
  common/text/quote.cpp
  common/text/utf8.cpp
  common/time/clock.cpp
  common/time/time_text.cpp
  common/vellery/agent_id.cpp
  common/vellery/home.cpp
  common/vellery/layout.cpp
  common/vellery/markers.cpp
  common/spool/sqlite_db.cpp
  common/spool/spool.cpp
  common/spool/spool_watch.cpp
  common/registry/registry.cpp
  common/vellery/ancestry.cpp
  common/vellery/listener_record.cpp
  common/vellery/relay_view.cpp
  common/transport/frame.cpp
  common/transport/delivery.cpp
  common/transport/endpoint.cpp
  common/transport/arrivals.cpp
  common/process/exit.cpp
  common/process/stop_flag.cpp
  common/process/plugins.cpp
  common/process/spawn.cpp
  vell/new_alarm/pulse_json.cpp
  vell/new_alarm/pulse_store.cpp
  vell/new_alarm/alarm_firing.cpp
  vell/new_alarm/firing_checkpoint.cpp
  vell/new_alarm/firing_intent.cpp
  vell/new_alarm/pulse_reading.cpp
  vell/poll/output.cpp
  vell/poll/drop_files.cpp
  vell/poll/handoff.cpp
  vell/poll/listener.cpp
  vell/poll/poll_loop.cpp
  vell/poll/startup.cpp
)

# The platform layer: one portable header per service and its implementation
# for each system. On Windows, *_win32.cpp. On Linux, *_posix.cpp holds what
# any POSIX system offers and *_linux.cpp what only Linux and its C library
# do (the process service has both); a port to another Unix keeps the first
# list and writes its own files for the second.
set(vell_platform_posix_services console directory_stamp env fs interrupt local_zone os_error process process_startup time_zone)
set(vell_platform_linux_services child_launch held_directory peer_owner piped_child process process_lookup process_table socket)

function(vell_add_core_sources target version)
  set(sources ${vell_core_sources})
  if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
    set(services ${vell_platform_posix_services} ${vell_platform_linux_services})
    list(REMOVE_DUPLICATES services)
    foreach(service IN LISTS services)
      list(APPEND sources common/platform/${service}_win32.cpp)
    endforeach()
    list(APPEND sources common/platform/win32_text.cpp)
  elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    foreach(service IN LISTS vell_platform_posix_services)
      list(APPEND sources common/platform/${service}_posix.cpp)
    endforeach()
    foreach(service IN LISTS vell_platform_linux_services)
      list(APPEND sources common/platform/${service}_linux.cpp)
    endforeach()
  else()
    message(FATAL_ERROR "no platform files for ${CMAKE_SYSTEM_NAME}: write common/platform/<service>_*.cpp "
                        "for the services ${vell_platform_linux_services}")
  endif()
  list(TRANSFORM sources PREPEND ${VELL_SOURCE_DIR}/)
  target_sources(${target} PRIVATE ${sources})

  set(PROJECT_VERSION ${version})
  set(generated ${CMAKE_CURRENT_BINARY_DIR}/generated)
  configure_file(${VELL_SOURCE_DIR}/vell/poll/version.hpp.in ${generated}/vell/poll/version.hpp @ONLY)
  target_include_directories(${target} PUBLIC ${VELL_SOURCE_DIR} ${generated})
endfunction()
