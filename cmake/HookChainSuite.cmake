set(HOOK_CHAIN_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})
get_filename_component(HOOK_CHAIN_SUITE_ENTRY "${CMAKE_CURRENT_LIST_DIR}/../suite/entry.cpp" ABSOLUTE)
# hook_chain_add_suite(NAME TOVE_PATH): builds the suite executable NAME with the
# tove executable path fixed at TOVE_PATH (may hold generator expressions).
# The path is a constant of the build: the executable's own main()
# (suite/entry.cpp) hands it to the suite. Everything else of the suite is
# compiled once (suite/CMakeLists.txt) and linked into every suite executable.
#
# Cross-built for Windows and run under wine, the path is the Windows one: a
# Unix path /a/b is Z:\a\b there (wine's drive Z: is the Unix root), and a
# target's file ($<TARGET_FILE:t>) is worked out here so it can be converted.
function(hook_chain_add_suite name tove_path)
  if(WIN32 AND CMAKE_CROSSCOMPILING)
    if(tove_path MATCHES "^\\$<TARGET_FILE:([^>]+)>$")
      set(target ${CMAKE_MATCH_1})
      get_target_property(directory ${target} BINARY_DIR)
      get_target_property(output_name ${target} OUTPUT_NAME)
      if(NOT output_name)
        set(output_name ${target})
      endif()
      set(tove_path "${directory}/${output_name}${CMAKE_EXECUTABLE_SUFFIX}")
    endif()
    if(tove_path MATCHES "^/")
      string(REPLACE "/" "\\" tove_path "Z:${tove_path}")
    endif()
  endif()
  add_executable(${name} "${HOOK_CHAIN_SUITE_ENTRY}")
  hook_chain_tove_bin(${name} "${tove_path}")
  target_link_libraries(${name} PRIVATE suite_main)
  hook_chain_add_cases(${name})
  hook_chain_warnings(${name})
  hook_chain_sanitize(${name})
endfunction()

# hook_chain_tove_bin(TARGET TOVE_PATH): gives TARGET the header built_tove.hpp,
# whose built::tove_path() returns TOVE_PATH (may hold generator expressions).
# The path, known only once generator expressions are evaluated, goes into a
# file of its own; at build time HookChainToveBin.cmake writes it into the
# header as bytes, so whatever the path holds cannot end or change the C++
# that holds it.
function(hook_chain_tove_bin target tove_path)
  set(path_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_tove_path.txt)
  set(include_dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_built)
  set(header ${include_dir}/built_tove.hpp)
  file(GENERATE OUTPUT ${path_file} CONTENT "${tove_path}")
  add_custom_command(OUTPUT ${header}
    COMMAND "${CMAKE_COMMAND}" -D "PATH_FILE=${path_file}" -D "HEADER=${header}"
            -P "${HOOK_CHAIN_CMAKE_DIR}/HookChainToveBin.cmake"
    DEPENDS ${path_file} "${HOOK_CHAIN_CMAKE_DIR}/HookChainToveBin.cmake"
    VERBATIM)
  target_sources(${target} PRIVATE ${header})
  target_include_directories(${target} PRIVATE ${include_dir})
endfunction()

# hook_chain_add_cases(TARGET): links the suite's cases (suite/hook_chain.cpp,
# compiled once as the object library suite_cases) into TARGET, which hands
# them the tove to start: the suite through the runner (suite/main.cpp),
# bench_floor without it.
function(hook_chain_add_cases target)
  target_link_libraries(${target} PRIVATE suite_cases)
endfunction()

# hook_chain_check_tove_path(PATH): refuses what cannot be written into
# settings.json unescaped, found without a search, or passed through CMake as it is.
function(hook_chain_check_tove_path path)
  if(NOT IS_ABSOLUTE "${path}")
    message(FATAL_ERROR "TOVE_EXECUTABLE must be an absolute path, got '${path}'")
  endif()
  if(path MATCHES "\"")
    message(FATAL_ERROR "TOVE_EXECUTABLE must not contain a double quote: '${path}'")
  endif()
  # The path is written into a generated file, where CMake would evaluate
  # "$<...>" as a generator expression and so build the suite for another file.
  if(path MATCHES "\\$<")
    message(FATAL_ERROR "TOVE_EXECUTABLE must not contain '$<' (a generator expression to CMake): '${path}'")
  endif()
  # CMake strings know no \x escape, so the class is built from the characters
  # themselves: U+0001 to U+001F and U+007F (a CMake string cannot hold U+0000).
  string(ASCII 1 first_control)
  string(ASCII 31 last_control)
  string(ASCII 127 delete)
  if(path MATCHES "[${first_control}-${last_control}${delete}]")
    message(FATAL_ERROR "TOVE_EXECUTABLE must not contain a control character")
  endif()
endfunction()

# hook_chain_discover_cases(TARGET LABEL label... [PREFIX prefix] [ARGS arg...]):
# one CTest test per case, named <prefix><case> (default prefix "<target>."),
# labelled with every LABEL, each running `TARGET ARGS... --exact <case>`. The
# cases are read from `TARGET --list` after each build, the way
# gtest_discover_tests does it, so the list never drifts. Called once per
# prefix: the deeper tier is `ARGS --deep` under a prefix of its own.
function(hook_chain_discover_cases target)
  cmake_parse_arguments(arg "" "PREFIX" "LABEL;ARGS" ${ARGN})
  if(NOT DEFINED arg_PREFIX)
    set(arg_PREFIX "${target}.")
  endif()
  string(MAKE_C_IDENTIFIER "${arg_PREFIX}" files)
  set(cases_file "${CMAKE_CURRENT_BINARY_DIR}/${files}cases.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${files}include.cmake")
  # Lists go to the script joined by commas: a ';' would split the -D argument.
  string(REPLACE ";" "," labels "${arg_LABEL}")
  string(REPLACE ";" "," args "${arg_ARGS}")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" -D "EXE=$<TARGET_FILE:${target}>" -D "OUT=${cases_file}"
            -D "EMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}"
            -D "PREFIX=${arg_PREFIX}" -D "LABELS=${labels}" -D "ARGS=${args}"
            -P "${HOOK_CHAIN_CMAKE_DIR}/HookChainDiscoverCases.cmake"
    BYPRODUCTS "${cases_file}"
    VERBATIM)
  file(WRITE "${include_file}"
    "if(EXISTS \"${cases_file}\")\n  include(\"${cases_file}\")\nelse()\n"
    "  add_test(${files}NOT_BUILT ${files}NOT_BUILT)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
