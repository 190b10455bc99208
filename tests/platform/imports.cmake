cmake_policy(SET CMP0057 NEW)  # IN_LIST
# cmake -DNM=nm -DALLOWED=posix_imports.txt -DBINARIES="a;b" [-DEXPECT="x;y"] -P imports.cmake
#
# Lists the functions BINARIES import from the system and fails on any that
# ALLOWED does not name. ALLOWED names what POSIX.1-2017 (with the C library it
# includes) specifies, plus the glue the compiler and its runtime emit.
# Left out before the check: C++ names (_Z..., the standard library and fmt),
# SQLite's sqlite3_*, and the sanitizers' own entry points. glibc's spellings
# of POSIX calls are checked as the call they stand for: __X_chk (fortified
# X) and __isoc99_X / __isoc23_X (X with ISO C's rules) count as X.
#
# With EXPECT set, the check passes only if exactly those names are refused:
# how the Linux build shows that the check catches its Linux-only calls.
if(NOT NM OR NOT ALLOWED OR NOT BINARIES)
  message(FATAL_ERROR "usage: cmake -DNM=... -DALLOWED=... -DBINARIES=... [-DEXPECT=...] -P imports.cmake")
endif()

file(STRINGS ${ALLOWED} allowed_lines)
set(allowed "")
foreach(line IN LISTS allowed_lines)
  string(REGEX REPLACE "#.*" "" line "${line}")
  string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" names "${line}")
  list(APPEND allowed ${names})
endforeach()

set(refused "")
foreach(binary IN LISTS BINARIES)
  execute_process(COMMAND ${NM} --dynamic --undefined-only ${binary}
    OUTPUT_VARIABLE listing RESULT_VARIABLE status ERROR_VARIABLE error)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot list the imports of ${binary}: ${error}")
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^[ \t]*[A-Za-z][ \t]+([^ \t@]+)")
      continue()
    endif()
    set(name ${CMAKE_MATCH_1})
    if(name MATCHES "^(_Z|sqlite3_|__asan_|__ubsan_|__sanitizer_|__lsan_)")
      continue()
    endif()
    if(name MATCHES "^__(.+)_chk$")
      set(name ${CMAKE_MATCH_1})
    elseif(name MATCHES "^__isoc(99|23)_(.+)$")
      set(name ${CMAKE_MATCH_2})
    endif()
    if(NOT name IN_LIST allowed)
      list(APPEND refused "${name}")
      message(STATUS "${binary}: ${name} is not a POSIX function")
    endif()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES refused)
list(SORT refused)

if(DEFINED EXPECT)
  set(expected ${EXPECT})
  list(SORT expected)
  if(NOT refused STREQUAL expected)
    message(FATAL_ERROR "refused: '${refused}'; expected to refuse exactly: '${expected}'")
  endif()
  message(STATUS "refused exactly what was expected: ${refused}")
elseif(refused)
  message(FATAL_ERROR "imports outside POSIX: ${refused}")
endif()
