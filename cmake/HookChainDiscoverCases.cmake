# Script half of hook_chain_discover_cases(): runs `EXE --list` and writes one
# add_test() per case into OUT, each running `EXE ARGS... --exact <case>` and
# labelled LABELS. Run after every build of the suite.
# EMULATOR runs it where the build cannot (wine, for a Windows build).
execute_process(COMMAND ${EMULATOR} "${EXE}" --list
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${EXE} --list failed (${result}): ${errors}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
# LABELS and ARGS come joined by commas (see hook_chain_discover_cases).
string(REPLACE "," ";" labels "${LABELS}")
string(REPLACE "," ";" args "${ARGS}")
set(args_text "")
foreach(arg IN LISTS args)
  string(APPEND args_text " [=[${arg}]=]")
endforeach()
set(content "# Generated from ${EXE} --list\n")
foreach(line IN LISTS lines)
  if(line MATCHES "^([A-Za-z0-9_]+): test$")
    set(name "${CMAKE_MATCH_1}")
    string(APPEND content "add_test([=[${PREFIX}${name}]=] ${EMULATOR} [=[${EXE}]=]${args_text} --exact [=[${name}]=] --test-threads 1)\n")
    string(APPEND content "set_tests_properties([=[${PREFIX}${name}]=] PROPERTIES LABELS [=[${labels}]=])\n")
  endif()
endforeach()
file(WRITE "${OUT}" "${content}")
