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
  add_library(vell_fmt ALIAS vell_host_headers)

  if(VELL_BUILD_TESTS)
    set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
    # GoogleTest's own build defines the GTest:: aliases.
  endif()
else()
  # A short command such as `vell send` spent a third of its run in the
  # dynamic loader. SQLite (public domain), fmt (MIT, header-only here) and
  # the C++ runtime (GPL with the runtime library exception) are therefore
  # linked into the executables; only the C library stays shared.
  option(VELL_STATIC_LIBRARIES "Link SQLite, fmt and the C++ runtime into the executables" ON)
  if(VELL_STATIC_LIBRARIES AND NOT VELL_SANITIZE)
    find_library(VELL_SQLITE3_STATIC NAMES libsqlite3.a)
    if(VELL_SQLITE3_STATIC)
      set(SQLite3_LIBRARY ${VELL_SQLITE3_STATIC})
    endif()
  endif()
  find_package(SQLite3 REQUIRED)
  if(SQLite3_LIBRARY MATCHES "\\.a$")
    # Debian's static SQLite refers to zlib and libm.
    find_library(VELL_ZLIB_STATIC NAMES libz.a z REQUIRED)
    set_property(TARGET SQLite::SQLite3 APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${VELL_ZLIB_STATIC} m)
  endif()
  find_package(nlohmann_json 3.11 REQUIRED)
  find_package(fmt REQUIRED)
  if(VELL_STATIC_LIBRARIES AND NOT VELL_SANITIZE)
    add_library(vell_fmt INTERFACE)
    target_link_libraries(vell_fmt INTERFACE fmt::fmt-header-only)
    add_link_options(-static-libstdc++ -static-libgcc)
  else()
    add_library(vell_fmt INTERFACE)
    target_link_libraries(vell_fmt INTERFACE fmt::fmt)
  endif()
  # The executables are position-independent: the loader relocates each of
  # their thousands of pointers in tables (SQLite's, the C++ runtime's) at
  # every start. Packed relative relocations (DT_RELR, glibc 2.36 and later)
  # make that table a few hundred bytes instead of some 140 KiB to read.
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" VELL_LINKER_PACKS_RELOCATIONS)
  if(VELL_LINKER_PACKS_RELOCATIONS)
    add_link_options(-Wl,-z,pack-relative-relocs)
  endif()
  # Each function and object in a section of its own, and the sections that
  # nothing reaches left out at the link: a quarter less executable, and
  # fewer pages of pointers for the loader to relocate and for a short
  # command to fault in.
  add_compile_options(-ffunction-sections -fdata-sections)
  add_link_options(-Wl,--gc-sections)
  find_package(Threads REQUIRED)
  if(VELL_BUILD_TESTS)
    find_package(GTest REQUIRED)
  endif()
endif()
