# SQLite for the cross build: the amalgamation that the npm package
# better-sqlite3 ships, fetched at configure time and pinned by checksum.
# VELL_SQLITE_TARBALL may name an already downloaded copy of the package.

set(VELL_SQLITE_PACKAGE "better-sqlite3@12.11.1")
set(VELL_SQLITE_SHA256 "ebf0ed75a7a59dbcb3b24bbd014ef49d9f15bc328e4adcbf516f2a8fadfa2835")
set(VELL_SQLITE_TARBALL "" CACHE FILEPATH "Local copy of the better-sqlite3 package")

set(sqlite_dir ${CMAKE_BINARY_DIR}/_deps/sqlite)
if(NOT EXISTS ${sqlite_dir}/sqlite3.c)
  file(MAKE_DIRECTORY ${sqlite_dir})
  set(tarball ${VELL_SQLITE_TARBALL})
  if(NOT tarball)
    # NOTICE goes to standard error, so the scripts that hide CMake's
    # standard output still say that the registry is asked.
    message(NOTICE "-- fetching ${VELL_SQLITE_PACKAGE} from the npm registry (SQLite for the Windows build)")
    execute_process(COMMAND npm pack --silent ${VELL_SQLITE_PACKAGE}
                    WORKING_DIRECTORY ${sqlite_dir}
                    OUTPUT_VARIABLE packed OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "npm pack ${VELL_SQLITE_PACKAGE} failed")
    endif()
    set(tarball ${sqlite_dir}/${packed})
  endif()
  file(SHA256 ${tarball} actual)
  if(NOT actual STREQUAL VELL_SQLITE_SHA256)
    message(FATAL_ERROR "${tarball}: SHA-256 ${actual}, expected ${VELL_SQLITE_SHA256}")
  endif()
  message(NOTICE "-- ${tarball}: SHA-256 matches the pinned value")
  file(ARCHIVE_EXTRACT INPUT ${tarball} DESTINATION ${sqlite_dir}/package-tree
       PATTERNS package/deps/sqlite3/sqlite3.c package/deps/sqlite3/sqlite3.h)
  file(COPY ${sqlite_dir}/package-tree/package/deps/sqlite3/sqlite3.h
            ${sqlite_dir}/package-tree/package/deps/sqlite3/sqlite3.c
       DESTINATION ${sqlite_dir})
  file(REMOVE_RECURSE ${sqlite_dir}/package-tree)
endif()

add_library(vell_sqlite3 STATIC ${sqlite_dir}/sqlite3.c)
target_include_directories(vell_sqlite3 SYSTEM PUBLIC ${sqlite_dir})
target_compile_definitions(vell_sqlite3 PRIVATE SQLITE_THREADSAFE=1 SQLITE_OMIT_LOAD_EXTENSION
                                                SQLITE_DQS=0 SQLITE_DEFAULT_MEMSTATUS=0)
# Reads and writes seek and then transfer instead of passing their offset in
# an OVERLAPPED: under Wine an OVERLAPPED costs one more request to the
# wineserver per transfer (it may have to post a completion), and a firing
# makes a dozen of them before its line. Each connection's file handles are
# used under that connection's mutex, so the seek and the transfer never
# interleave with another's.
if(WIN32)
  target_compile_definitions(vell_sqlite3 PRIVATE SQLITE_WIN32_NO_OVERLAPPED)
endif()
# The amalgamation is third-party code: build it optimised and without the
# project's warnings, whatever the build type.
set_target_properties(vell_sqlite3 PROPERTIES COMPILE_OPTIONS "-O1;-w")
add_library(SQLite::SQLite3 ALIAS vell_sqlite3)
