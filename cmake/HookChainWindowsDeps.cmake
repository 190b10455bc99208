# The libraries of the Windows build, which Debian ships only for Linux:
# SQLite as the static library scripts/install-deps --windows builds from
# Debian's sqlite3 sources, nlohmann-json and fmt header-only from Debian's
# headers. Only their own include folders are shown to the compiler, never
# /usr/include, which holds the headers of the Linux C library.
set(hook_chain_cache "$ENV{HOOK_CHAIN_CACHE}")
if(NOT hook_chain_cache)
  if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(hook_chain_cache "$ENV{XDG_CACHE_HOME}/hook_chain")
  else()
    set(hook_chain_cache "$ENV{HOME}/.cache/hook_chain")
  endif()
endif()
set(HOOK_CHAIN_WINDOWS_SQLITE "${hook_chain_cache}/sqlite-windows" CACHE PATH
  "SQLite built for Windows (include/sqlite3.h, lib/libsqlite3.a), as scripts/install-deps --windows makes it")
if(NOT EXISTS "${HOOK_CHAIN_WINDOWS_SQLITE}/lib/libsqlite3.a")
  message(FATAL_ERROR "no SQLite for Windows in ${HOOK_CHAIN_WINDOWS_SQLITE}: run scripts/install-deps --windows")
endif()
add_library(SQLite::SQLite3 STATIC IMPORTED)
set_target_properties(SQLite::SQLite3 PROPERTIES
  IMPORTED_LOCATION "${HOOK_CHAIN_WINDOWS_SQLITE}/lib/libsqlite3.a"
  INTERFACE_INCLUDE_DIRECTORIES "${HOOK_CHAIN_WINDOWS_SQLITE}/include")

set(hook_chain_headers "${CMAKE_BINARY_DIR}/windows-headers")
foreach(folder nlohmann fmt)
  if(NOT EXISTS "/usr/include/${folder}")
    message(FATAL_ERROR "/usr/include/${folder} is missing: run scripts/install-deps --windows")
  endif()
  file(MAKE_DIRECTORY "${hook_chain_headers}")
  file(CREATE_LINK "/usr/include/${folder}" "${hook_chain_headers}/${folder}" SYMBOLIC)
endforeach()
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${hook_chain_headers}")
add_library(fmt::fmt-header-only INTERFACE IMPORTED)
set_target_properties(fmt::fmt-header-only PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${hook_chain_headers}"
  INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)
