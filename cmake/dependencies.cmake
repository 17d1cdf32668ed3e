# Third-party libraries. Natively they come from Debian's packages; the
# Windows cross build compiles SQLite and GoogleTest from source and uses the
# header-only libraries through a folder of symlinks (never /usr/include).

if(WIN32)
  add_compile_definitions(NOMINMAX WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0A00
                          UNICODE _UNICODE FMT_HEADER_ONLY)
  include(cmake/sqlite_amalgamation.cmake)

  set(VELL_HEADER_LINKS ${CMAKE_BINARY_DIR}/host-headers)
  file(MAKE_DIRECTORY ${VELL_HEADER_LINKS})
  foreach(dir nlohmann fmt CLI)
    if(EXISTS /usr/include/${dir} AND NOT EXISTS ${VELL_HEADER_LINKS}/${dir})
      file(CREATE_LINK /usr/include/${dir} ${VELL_HEADER_LINKS}/${dir} SYMBOLIC)
    endif()
  endforeach()
  add_library(vell_host_headers INTERFACE)
  target_include_directories(vell_host_headers SYSTEM INTERFACE ${VELL_HEADER_LINKS})
  add_library(nlohmann_json::nlohmann_json ALIAS vell_host_headers)
  add_library(fmt::fmt ALIAS vell_host_headers)

  if(VELL_BUILD_TESTS)
    set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
    # GoogleTest's own build defines the GTest:: aliases.
  endif()
else()
  find_package(SQLite3 REQUIRED)
  find_package(nlohmann_json 3.11 REQUIRED)
  find_package(fmt REQUIRED)
  find_package(Threads REQUIRED)
  if(VELL_BUILD_TESTS)
    find_package(GTest REQUIRED)
  endif()
endif()
