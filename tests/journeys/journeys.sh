#!/usr/bin/env bash
# The journeys README.md documents, walked the way a user walks them, each in a
# clean copy of the source tree, each checking what the user would look at.
#
#   journeys.sh JOURNEY SOURCE_DIR REFERENCE_TOVE WORK_DIR
#
# JOURNEY: own_tove_by_path, refusals, scripts_run, scripts_concurrent,
# scripts_build_error, scripts_link_path, subdirectory, windows,
# windows_concurrent, windows_tove_builds. WORK_DIR is
# emptied first and kept afterwards, so a failed journey can be looked into.
# The reference tove is the one the calling build made; journeys copy or wrap it
# rather than build another.
set -euo pipefail
journey=$1
source_dir=$(cd "$2" && pwd)
reference_tove=$3
work=$4
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

rm -rf "$work"
mkdir -p "$work"
cd "$work"

# Each build journey compiles the suite in a fresh copy of the tree, and the
# copies differ only in where they are: one compiler cache beside all the
# journeys' folders (or scripts/test's, which holds them), with paths taken
# relative to where the compiler runs, lets a build reuse what an earlier one
# compiled from a build directory at the same depth with the same generator
# (the source's relative path is hashed, so __FILE__ always comes out as that
# build would have made it). A launcher changes nothing a journey looks at;
# without ccache the journeys compile everything.
if command -v ccache >/dev/null 2>&1; then
  journeys=$(dirname "$work")
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache CCACHE_DIR="${CCACHE_DIR:-$journeys/ccache}" \
    CCACHE_BASEDIR="${CCACHE_BASEDIR:-$journeys}" CCACHE_NOHASHDIR=true
fi

fail() {
  echo "JOURNEY FAILED ($journey): $*" >&2
  exit 1
}

# run NAME EXPECTED_STATUS COMMAND...: runs COMMAND with its output in NAME.out
# and NAME.err, shown when the status is not the expected one.
run() {
  local name=$1 expected=$2 status=0
  shift 2
  echo "+ $*" >&2
  "$@" >"$work/$name.out" 2>"$work/$name.err" || status=$?
  if [[ $status -ne $expected ]]; then
    cat "$work/$name.out" "$work/$name.err" >&2
    fail "'$*' exited $status, expected $expected"
  fi
}

# beside NAME COMMAND...: COMMAND in the background, with its output in
# NAME.out and NAME.err; its pid in beside_pid. awaited NAME PID EXPECTED_STATUS
# waits for it and fails as run does.
beside_pid=""
beside() {
  local name=$1
  shift
  echo "+ $* &" >&2
  "$@" >"$work/$name.out" 2>"$work/$name.err" &
  beside_pid=$!
}
awaited() {
  local status=0
  wait "$2" || status=$?
  if [[ $status -ne $3 ]]; then
    cat "$work/$1.out" "$work/$1.err" >&2
    fail "$1 exited $status, expected $3"
  fi
}

# until_shown NAME PID TEXT: waits until NAME's output holds TEXT, failing once
# PID has ended without it.
until_shown() {
  until grep -qF -- "$3" "$work/$1.out" "$work/$1.err"; do
    if ! kill -0 "$2" 2>/dev/null; then
      grep -qF -- "$3" "$work/$1.out" "$work/$1.err" && return 0
      cat "$work/$1.out" "$work/$1.err" >&2
      fail "$1 ended without showing: $3"
    fi
    sleep 1
  done
}

# shows NAME TEXT: NAME's standard output and error hold TEXT.
shows() {
  grep -qF -- "$2" "$work/$1.out" "$work/$1.err" || {
    cat "$work/$1.out" "$work/$1.err" >&2
    fail "$1 does not show: $2"
  }
}

# readme LINE: README.md shows LINE as a line of one of its sh blocks (a
# comment after it aside), so the step after the call walks what README says;
# fails once README says something else (tests/journeys/readme_walked.sh checks
# the other way: that every such line is walked).
readme() {
  awk '/^```/ { fence = !fence; next } fence' "$source_dir/README.md" | sed 's/[[:space:]]\{2,\}#.*$//' |
    grep -qxF -- "$1" || fail "README.md no longer shows \`$1\`: bring README and this journey back in step"
}

# A checkout as a user has it: the sources, no build directories, no git.
clean_tree() {
  local to=$1 entry
  mkdir -p "$to"
  for entry in "$source_dir"/* "$source_dir"/.[!.]*; do
    case $(basename -- "$entry") in
      build* | .git) ;;
      *) cp -a "$entry" "$to/" ;;
    esac
  done
}

# junit_cases FILE: well-formed XML, then the number of its test cases.
junit_cases() {
  xmllint --noout "$1" || fail "$1 is not well-formed XML"
  xmllint --xpath 'count(//testcase)' "$1"
}

passed_all='test result: ok. 7 passed; 0 failed;'

# stamp FILE: its modification time and inode, with GNU's stat or the BSDs'.
stamp() { stat -c %Y.%i "$1" 2>/dev/null || stat -f %m.%i "$1"; }

# A directory for PATH that holds every program of this machine's PATH but the
# GNU ones a Mac lacks (nproc, sha256sum, realpath), so the scripts are seen to
# do without them.
without_gnu_tools() {
  local dir=$1 folder tool
  mkdir -p "$dir"
  local IFS=:
  for folder in $PATH; do
    for tool in "$folder"/*; do
      case ${tool##*/} in nproc | sha256sum | realpath) continue ;; esac
      [[ -x $tool && ! -e "$dir/${tool##*/}" ]] && ln -s "$tool" "$dir/${tool##*/}"
    done
  done
  return 0
}

# windows_program NAME.exe C_SOURCE: a small Windows program, cross-compiled.
windows_program() {
  printf '%s\n' "$2" >"$work/${1%.exe}.c"
  x86_64-w64-mingw32-gcc-posix -O1 -o "$work/$1" "$work/${1%.exe}.c" || fail "cannot cross-compile $1"
}

# windows_path PATH: the Windows path wine gives the Unix path PATH.
windows_path() { printf 'Z:%s' "${1//\//\\}"; }

# A tove written as a shell script that hands every run to the reference one.
write_wrapper() {
  {
    echo '#!/usr/bin/env bash'
    echo "exec $(printf '%q' "$reference_tove") \"\$@\""
  } >"$1"
  chmod +x "$1"
}

# The same, but it forgets the session cache after every hook-check: exactly
# one case guards against that.
write_forgetful_wrapper() {
  {
    echo '#!/usr/bin/env bash'
    echo "$(printf '%q' "$reference_tove") \"\$@\""
    echo 'status=$?'
    echo '[[ "$1" == hook-check ]] && rm -f "$VESK_HOME/tovery/.session-cache"'
    echo 'exit $status'
  } >"$1"
  chmod +x "$1"
}

# The same, but its hook-check prints nothing: it delivers and says nothing.
write_silent_check_wrapper() {
  {
    echo '#!/usr/bin/env bash'
    echo '[[ "$1" == hook-check ]] || exec '"$(printf '%q' "$reference_tove")"' "$@"'
    echo "$(printf '%q' "$reference_tove") \"\$@\" >/dev/null"
  } >"$1"
  chmod +x "$1"
}

case $journey in

# README "Testing your own tove", the CMake recipe, with a path holding a space;
# then the report as JUnit straight from the suite, and a bad thread count in
# the builder's environment.
own_tove_by_path)
  clean_tree tree
  mkdir -p "my tove"
  cp "$reference_tove" "my tove/tove"
  mine="$work/my tove/tove"
  cd tree
  readme 'cmake -S . -B build-mine -DTOVE_EXECUTABLE=/path/to/your/tove -DHOOK_CHAIN_TESTS=OFF'
  readme 'cmake --build build-mine --target hook_chain'
  readme 'build-mine/suite/hook_chain'
  run configure 0 cmake -S . -B build-mine -DTOVE_EXECUTABLE="$mine" -DHOOK_CHAIN_TESTS=OFF
  run build 0 cmake --build build-mine --target hook_chain
  run suite 0 build-mine/suite/hook_chain
  shows suite "$passed_all"
  grep -qF "$mine" build-mine/suite/hook_chain_tove_path.txt || fail "the suite was not built for $mine"
  # The deeper tier in a bare environment, as README recommends before a release.
  readme 'env -i PATH="$PATH" build-mine/suite/hook_chain --deep'
  run bare_deep 0 env -i PATH="$PATH" build-mine/suite/hook_chain --deep
  shows bare_deep "$passed_all"

  run junit 0 build-mine/suite/hook_chain --format junit
  cp "$work/junit.out" hook_chain.xml
  [[ $(junit_cases hook_chain.xml) == 7 ]] || fail "hook_chain --format junit does not hold 7 test cases"

  # The build lists the cases after linking; a stale thread count in the
  # environment must not break it, and must still stop a real run.
  rm build-mine/suite/hook_chain
  run rebuild 0 env HOOK_CHAIN_TEST_THREADS=abc cmake --build build-mine --target hook_chain
  run bad_threads 101 env HOOK_CHAIN_TEST_THREADS=abc build-mine/suite/hook_chain
  shows bad_threads "error: invalid value 'abc' in HOOK_CHAIN_TEST_THREADS"
  ;;

# Paths the build refuses, each with its message; configuring stops there.
refusals)
  mkdir -p build
  string_of() { printf '%b' "$1"; }
  rows=(
    "relative/tove|TOVE_EXECUTABLE must be an absolute path, got 'relative/tove'"
    "/opt/my\"tove/tove|TOVE_EXECUTABLE must not contain a double quote: '/opt/my\"tove/tove'"
    "/opt/my\\ttove/tove|TOVE_EXECUTABLE must not contain a control character"
    "/opt/my\\0001tove/tove|TOVE_EXECUTABLE must not contain a control character"
    "/opt/my\\0037tove/tove|TOVE_EXECUTABLE must not contain a control character"
    "/opt/my\\0177tove/tove|TOVE_EXECUTABLE must not contain a control character"
    "/opt/g\$<1:x>/tove|TOVE_EXECUTABLE must not contain '\$<' (a generator expression to CMake)"
  )
  for row in "${rows[@]}"; do
    path=$(string_of "${row%%|*}")
    run refused 1 cmake -S "$source_dir" -B build -DTOVE_EXECUTABLE="$path" -DHOOK_CHAIN_TESTS=OFF
    shows refused "${row#*|}"
  done
  # The same build directory accepts an absolute path at once.
  run accepted 0 cmake -S "$source_dir" -B build -DTOVE_EXECUTABLE="/opt/my tove/tove" -DHOOK_CHAIN_TESTS=OFF

  # What scripts/test does not know it refuses with its usage, before it
  # installs, builds or runs anything: an option ctest would ignore (and so run
  # every test), a step it has not, a step beside a selection, a selection
  # option without its value.
  rows=(
    "--bogus|error: unknown option --bogus"
    "nosuchstep|error: no step named nosuchstep"
    "format -R text|error: no step named -R"
    "-R|error: -R needs a value"
    "-R text bogus|error: bogus is not an option"
    "--quick format|error: --quick takes no other arguments"
  )
  for row in "${rows[@]}"; do
    # shellcheck disable=SC2086  # the arguments are words
    run refused_test 2 "$source_dir/scripts/test" ${row%%|*}
    shows refused_test "${row#*|}"
    shows refused_test "Usage: scripts/test"
    [[ ! -s refused_test.out ]] || fail "scripts/test ${row%%|*} wrote to standard output: $(cat refused_test.out)"
  done
  ;;

# README's scripts/run commands: the reference tove, a filter, --help; then
# --tove with a copied tove and with shell scripts; a changed cache setting;
# and installing.
scripts_run)
  clean_tree tree
  readme 'scripts/run'
  run default 0 tree/scripts/run
  shows default "$passed_all"
  run filtered 0 tree/scripts/run hook_check
  shows filtered "test result: ok. 3 passed; 0 failed; 0 ignored; 0 measured; 4 filtered out;"
  # --help: scripts/run's own options first, then the suite's.
  run help 0 tree/scripts/run --help
  shows help "Usage: scripts/run [--tove PATH] [--windows] [ARGS...]"
  shows help "Usage: hook_chain [OPTIONS] [FILTERS...]"
  [[ $(grep -n -e '^  --tove PATH' -e '^  --windows' -e '^Usage: hook_chain' help.out | cut -d: -f1 | tr '\n' ' ') =~ ^[0-9]+\ [0-9]+\ [0-9]+\ $ &&
    $(grep -n '^  --tove PATH' help.out | cut -d: -f1) -lt $(grep -n '^Usage: hook_chain' help.out | cut -d: -f1) ]] ||
    fail "scripts/run --help does not show --tove and --windows before the suite's help"
  shows help "--keep-failed DIR"
  default_suite=tree/build/suite/hook_chain
  before=$(stamp "$default_suite")

  mkdir -p "my tove"
  cp "$reference_tove" "my tove/tove"
  readme 'scripts/run --tove /path/to/your/tove'
  run copied 0 tree/scripts/run --tove "$work/my tove/tove"
  shows copied "$passed_all"
  [[ $(ls tree/build-tove | wc -l) == 1 ]] || fail "scripts/run --tove made no build directory of its own"
  readme 'scripts/run --tove /path/to/your/tove --deep'
  run copied_deep 0 tree/scripts/run --tove "$work/my tove/tove" --deep
  shows copied_deep "$passed_all"

  # The same path, now a shell script, named relatively: the same build.
  write_wrapper "my tove/tove"
  run script 0 tree/scripts/run --tove "./my tove/../my tove/tove" --test-threads 1
  shows script "$passed_all"
  [[ $(ls tree/build-tove | wc -l) == 1 ]] || fail "one tove path got two build directories"

  # A path that ends in a line feed names no file, even though the file without
  # it exists.
  run line_feed 2 tree/scripts/run --tove "$work/my tove/tove"$'\n'
  shows line_feed "does not exist"

  # --tove anywhere among the arguments, and a bare name looked up on PATH as a
  # shell looks it up: the same path, the same build.
  run anywhere 0 tree/scripts/run hook_check --tove "$work/my tove/tove"
  shows anywhere "test result: ok. 3 passed; 0 failed; 0 ignored; 0 measured; 4 filtered out;"
  run on_path 0 env PATH="$work/my tove:$PATH" tree/scripts/run --tove tove hook_check
  shows on_path "test result: ok. 3 passed; 0 failed; 0 ignored; 0 measured; 4 filtered out;"
  [[ $(ls tree/build-tove | wc -l) == 1 ]] || fail "one tove path, named three ways, got two build directories"

  # What a path names instead of a tove, each said as it is.
  mkdir -p "a folder"
  : >"a plain file"
  rows=(
    "$work/no such tove|$work/no such tove does not exist"
    "$work/a folder|$work/a folder is a directory, not a tove executable"
    "$work/a plain file|$work/a plain file is not executable (chmod +x it)"
    "$work/no folder/tove|its directory $work/no folder does not exist"
    "no-such-tove-on-path|no such file, and no program of that name is on PATH"
    "a plain file|no program of that name is on PATH; for the file in this directory, write ./a plain file"
  )
  for row in "${rows[@]}"; do
    run refused 2 tree/scripts/run --tove "${row%%|*}"
    shows refused "${row#*|}"
  done

  # A script that breaks one behaviour has its case reported, and --keep-failed
  # keeps that case's sandbox to look into.
  write_forgetful_wrapper "my tove/tove"
  readme 'scripts/run --tove /path/to/your/tove --keep-failed kept'
  run forgetful 101 env HOOK_CHAIN_JOURNEY_SECRET=journey-secret tree/scripts/run --tove "my tove/tove" --keep-failed kept
  shows forgetful "test session_cache_populated_on_lookup ... FAILED"
  shows forgetful "test result: FAILED. 6 passed; 1 failed;"
  shows forgetful "sandbox kept in $work/kept/session_cache_populated_on_lookup"
  [[ -f kept/session_cache_populated_on_lookup/.vesk/tovery/cache-agent/info.json ]] ||
    fail "kept/session_cache_populated_on_lookup does not hold the failed case's sandbox"
  # README "When your tove fails": the command line under the failure, pasted
  # into sh, runs that hook-check again in a fresh copy of what it started from,
  # kept in the sandbox, with the same input and variables, and nothing of the
  # suite's own environment (the variable the suite had is not in the pasting
  # shell, so tove sees it only if the command line carries it). A recording
  # tove stands in for the rerun.
  kept_home="$work/kept/session_cache_populated_on_lookup"
  start="$kept_home/.hook_chain-starts/1"
  shows forgetful "to run tove again by hand as the case ran it, each run in a fresh copy of what it started from"
  rerun_line=$(grep -A1 -F '  tove hook-check (TOVE_SESSION_ID=test-session-cache-006):' "$work/forgetful.out" |
    tail -n 1)
  [[ $rerun_line == "rm -rf '$start.rerun' && cp -R '$start' '$start.rerun' && printf '%s' '{\"session_id\":\"test-session-cache-006\"}' | HOME='$start.rerun' "* ]] ||
    fail "no command line for the failed hook-check run: $rerun_line"
  [[ $rerun_line != *journey-secret* ]] || fail "the command line carries the suite's environment"
  { echo '#!/bin/sh'; echo 'env >"$0.env"; printf "%s\\n" "$*" >"$0.args"; cat >"$0.stdin"'; } >"my tove/tove"
  (cd "$kept_home" && run rerun 0 sh -c "$rerun_line")
  [[ $(cat "my tove/tove.args") == hook-check ]] || fail "the rerun's arguments differ"
  [[ $(cat "my tove/tove.stdin") == '{"session_id":"test-session-cache-006"}' ]] || fail "the rerun's input differs"
  for variable in "HOME=$start.rerun" "USERPROFILE=$start.rerun" "VESK_HOME=$start.rerun/.vesk" \
      TOVE_SESSION_ID=test-session-cache-006; do
    grep -qxF "$variable" "my tove/tove.env" || fail "the rerun lacks $variable"
  done
  ! grep -q journey-secret "my tove/tove.env" || fail "the rerun got the suite's environment"
  [[ -f $start.rerun/.vesk/tovery/cache-agent/info.json ]] || fail "the rerun's home is not a copy of the start"

  # The same with a tove whose hook-check delivers but prints nothing, then is
  # fixed: the pasted command of the spool case's hook-check starts from the
  # message waiting, as the case's run did, and prints it.
  write_silent_check_wrapper "my tove/tove"
  run silent 101 tree/scripts/run --tove "my tove/tove" --keep-failed kept
  shows silent "test hook_check_drains_pending_message ... FAILED"
  write_wrapper "my tove/tove"
  rerun_line=$(grep -A1 -F '  tove hook-check (TOVE_SESSION_ID=test-session-msg-002):' "$work/silent.out" | tail -n 1)
  run pasted 0 sh -c "$rerun_line"
  shows pasted "Hello from integration test"
  run pasted_again 0 sh -c "$rerun_line"
  shows pasted_again "Hello from integration test"
  write_forgetful_wrapper "my tove/tove"
  [[ $(stamp "$default_suite") == "$before" ]] || fail "switching toves rebuilt build/"

  # Both commands again where nproc, sha256sum and realpath do not exist, as on
  # a Mac: the same builds, the same verdicts.
  without_gnu_tools posix-bin
  run posix_default 0 env PATH="$work/posix-bin" tree/scripts/run
  shows posix_default "$passed_all"
  run posix_copied 101 env PATH="$work/posix-bin" tree/scripts/run --tove "$work/my tove/tove"
  shows posix_copied "test result: FAILED. 6 passed; 1 failed;"
  [[ $(ls tree/build-tove | wc -l) == 1 ]] || fail "without sha256sum, one tove path got another build directory"

  # A cache whose settings drifted is configured again.
  tove_build=$(ls -d tree/build-tove/tove-*)
  run drift 0 cmake -S tree -B "$tove_build" -DHOOK_CHAIN_TESTS=ON
  run redo 101 tree/scripts/run --tove "my tove/tove"
  grep -q '^HOOK_CHAIN_TESTS:BOOL=OFF$' "$tove_build/CMakeCache.txt" ||
    fail "scripts/run kept a cache with HOOK_CHAIN_TESTS=ON"

  # README "Installing": the installed suite tests the installed tove, with the
  # build tree gone.
  cd tree
  readme 'cmake -S . -B build -DCMAKE_INSTALL_PREFIX=/opt/tove -DHOOK_CHAIN_TESTS=OFF'
  readme 'cmake --build build'
  readme 'cmake --install build'
  readme '/opt/tove/bin/hook_chain'
  run install_configure 0 cmake -S . -B build -DCMAKE_INSTALL_PREFIX="$work/prefix" -DHOOK_CHAIN_TESTS=OFF
  run install_build 0 cmake --build build
  run install 0 cmake --install build
  rm -rf build
  run installed 0 "$work/prefix/bin/hook_chain"
  shows installed "$passed_all"
  ;;

# README "In your tove project's build": the suite as a subdirectory, tested
# through CTest, and the CTest report as JUnit.
subdirectory)
  cp -a "$here/parent" parent
  clean_tree parent/third_party/hook_chain
  cd parent
  run configure 0 cmake -S . -B build -DREFERENCE_TOVE="$reference_tove"
  run build 0 cmake --build build
  cd build
  # Both tiers: the seven cases and the whole suite, then the same in the deeper tier.
  run ctest 0 ctest -R hook_chain
  shows ctest "100% tests passed, 0 tests failed out of 16"
  for name in full_hook_chain_deliver_check_idle hook_check_clears_idle_ready hook_check_drains_pending_message \
              hook_check_no_messages_returns_empty hook_idle_leaves_messages_for_poll hook_idle_sets_idle_ready \
              session_cache_populated_on_lookup; do
    shows ctest ": hook_chain.$name "
    shows ctest ": hook_chain.deep.$name "
  done
  shows ctest ": hook_chain "
  shows ctest ": hook_chain_deep "
  readme "ctest -R '^hook_chain[.]' --test-output-truncation middle --output-junit hook_chain.xml"
  run ctest_junit 0 ctest -R '^hook_chain[.]' --test-output-truncation middle --output-junit hook_chain.xml
  [[ $(junit_cases hook_chain.xml) == 14 ]] || fail "ctest's JUnit report does not hold one test per case and tier"
  [[ $(xmllint --xpath 'count(//testcase[starts-with(@name, "hook_chain.deep.")])' hook_chain.xml) == 7 ]] ||
    fail "ctest's JUnit report does not hold the 7 cases of the deeper tier"
  # README "In your tove project's build": the default tier alone, as before.
  run ctest_default 0 ctest -R hook_chain -LE hook_chain_deep
  shows ctest_default "100% tests passed, 0 tests failed out of 8"
  # README "In CI": the deeper tier's cases alone, before a release.
  readme "ctest -R '^hook_chain[.]deep[.]' --test-output-truncation middle --output-junit hook_chain_deep.xml"
  run ctest_deep 0 ctest -R '^hook_chain[.]deep[.]' --test-output-truncation middle --output-junit hook_chain_deep.xml
  shows ctest_deep "100% tests passed, 0 tests failed out of 7"
  [[ $(junit_cases hook_chain_deep.xml) == 7 ]] || fail "the deeper tier's JUnit report does not hold its 7 cases"
  # A failing case that prints more than CTest keeps (300 KiB): the failure
  # message, the rerun commands and the summary all survive.
  run ctest_flood 8 env HOOK_CHAIN_JOURNEY_FLOOD=1 \
    ctest -R '^hook_chain[.]hook_idle_leaves' --test-output-truncation middle --output-junit flood.xml
  [[ $(junit_cases flood.xml) == 1 ]] || fail "ctest's JUnit report does not hold the one case"
  out=$(xmllint --xpath 'string(//testcase/system-out)' flood.xml)
  for text in "hook-idle should produce no stdout (Stop has no hookSpecificOutput), got: " \
              "to run tove again by hand" "test result: FAILED. 0 passed; 1 failed;"; do
    grep -qF -- "$text" <<<"$out" || fail "ctest's JUnit report of a flooding case lost: $text"
  done
  ;;

# README "Platforms", Windows: the suite cross-built and run under wine against
# the Windows reference tove, a filter, then --tove with a copy of that tove.
windows)
  clean_tree tree
  readme 'scripts/run --windows'
  run default 0 tree/scripts/run --windows
  shows default "$passed_all"
  run filtered 0 tree/scripts/run --windows hook_check
  shows filtered "test result: ok. 3 passed; 0 failed; 0 ignored; 0 measured; 4 filtered out;"
  mkdir -p "my tove"
  cp tree/build-windows/tove/tove.exe "my tove/tove.exe"
  readme 'scripts/run --windows --tove path/to/tove.exe'
  run copied 0 tree/scripts/run --windows --tove "my tove/tove.exe" --test-threads 1
  shows copied "$passed_all"
  grep -qF "$(windows_path "$(cd "$work" && pwd -P)")\\my tove\\tove.exe" tree/build-windows-tove/tove.exe-*/suite/hook_chain_tove_path.txt ||
    fail "the suite does not name the copied tove by its Windows path"
  ;;

# Two scripts/run at once in one checkout, from a fresh tree and for one tove
# path: the second waits for the first's build, and both pass. Then the lock
# itself: a build directory a live process holds is waited for (scripts/test's
# too), one whose holder died is taken over, and none is left behind.
scripts_concurrent)
  clean_tree tree
  mkdir -p "my tove"
  cp "$reference_tove" "my tove/tove"
  beside first tree/scripts/run hook_check
  first=$beside_pid
  beside second tree/scripts/run hook_check
  awaited second "$beside_pid" 0
  awaited first "$first" 0
  beside first_tove tree/scripts/run --tove "my tove/tove"
  first=$beside_pid
  beside second_tove tree/scripts/run --tove "$work/my tove/tove"
  awaited second_tove "$beside_pid" 0
  awaited first_tove "$first" 0
  for name in first second; do shows $name "test result: ok. 3 passed;"; done
  for name in first_tove second_tove; do shows $name "$passed_all"; done

  # What stands in for another build, and the interrupted scripts/test, end
  # with the journey however it ends.
  holder=""
  quick=""
  trap 'if [[ -n $holder ]]; then kill "$holder" 2>/dev/null; fi; if [[ -n $quick ]]; then kill -INT -- "-$quick" 2>/dev/null; fi; true' EXIT
  sleep 3600 &
  holder=$!
  mkdir tree/build.lock
  echo "$holder" >tree/build.lock/pid
  beside held tree/scripts/run hook_check
  held=$beside_pid
  until_shown held "$held" "waiting for build/: another build is using it (pid $holder;"
  [[ $(cat tree/build.lock/pid) == "$holder" ]] || fail "scripts/run took the lock of a build that still runs"
  # Its holder gone without giving it back, the lock is taken over.
  kill "$holder"
  wait "$holder" 2>/dev/null || true
  holder=""
  awaited held "$held" 0
  shows held "test result: ok. 3 passed;"
  [[ ! -e tree/build.lock ]] || fail "scripts/run left its lock behind"

  # scripts/test --quick waits as well, before configuring; it is then
  # interrupted, as by Ctrl-C.
  sleep 3600 &
  holder=$!
  mkdir tree/build-dev.lock
  echo "$holder" >tree/build-dev.lock/pid
  set -m
  beside quick tree/scripts/test --quick
  quick=$beside_pid
  set +m
  until_shown quick "$quick" "waiting for build-dev/: another build is using it (pid $holder;"
  [[ ! -e tree/build-dev ]] || fail "scripts/test configured build-dev while another build held it"
  kill -INT -- "-$quick"
  wait "$quick" 2>/dev/null || true
  quick=""
  [[ $(cat tree/build-dev.lock/pid) == "$holder" ]] || fail "scripts/test took or removed a lock it did not hold"
  kill "$holder"
  wait "$holder" 2>/dev/null || true
  holder=""
  ;;

# A typo in a source: the build's errors are shown; fixed, the build is quiet.
scripts_build_error)
  clean_tree tree
  printf '\nint journey_typo = ;\n' >>tree/suite/hook_chain.cpp
  run broken 1 tree/scripts/run
  shows broken "hook_chain.cpp"
  shows broken "journey_typo"
  shows broken "error: the build in build/ failed (exit 1); its output is above"
  cp "$source_dir/suite/hook_chain.cpp" tree/suite/hook_chain.cpp
  run fixed 0 tree/scripts/run
  [[ ! -s fixed.err && $(head -n 2 fixed.out) == $'\nrunning 7 tests' ]] ||
    fail "a build that succeeds is not quiet: $(head -n 5 fixed.out fixed.err)"
  ;;

# --tove bin/../lib/tove where bin is a link: the lib beside the link's target,
# as the system runs it, not the lib beside the link.
scripts_link_path)
  clean_tree tree
  mkdir -p real/bin real/lib work/lib
  cp "$reference_tove" real/lib/tove
  printf '#!/bin/sh\nexit 3\n' >work/lib/tove
  chmod +x work/lib/tove
  ln -s ../real/bin work/bin
  (cd work && run linked 0 ../tree/scripts/run --tove bin/../lib/tove)
  shows linked "$passed_all"
  grep -qF "$(cd real/lib && pwd -P)/tove" tree/build-tove/tove-*/suite/hook_chain_tove_path.txt ||
    fail "the suite was not built for the tove under the link's target"
  ;;

# Two scripts/run --windows at once, one of them held in its first case by a
# tove that waits for a file: the other ends, and with it its wine, without
# ending the first, which then reports all seven cases. A suite ended before
# its report ends fails the run, whatever its exit status.
windows_concurrent)
  clean_tree tree
  mkdir -p tmp
  # The gate's folder reaches it through the suite's environment.
  HOOK_CHAIN_JOURNEY_GATE=$(windows_path "$(cd "$work" && pwd -P)")
  export HOOK_CHAIN_JOURNEY_GATE
  windows_program gate.exe '#include <stdio.h>
#include <stdlib.h>
#include <windows.h>
int main(void) {
    const char* dir = getenv("HOOK_CHAIN_JOURNEY_GATE");
    char started[4096], release[4096];
    if (dir == NULL) return 2;
    snprintf(started, sizeof started, "%s/started", dir);
    snprintf(release, sizeof release, "%s/release", dir);
    CloseHandle(CreateFileA(started, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL));
    while (GetFileAttributesA(release) == INVALID_FILE_ATTRIBUTES) Sleep(50);
    return 3;
}'
  # The sandboxes of the suite that is ended stay in the journey's folder; a
  # held run is let go however the journey ends.
  export TMPDIR="$work/tmp"
  trap ': >"$work/release"' EXIT
  beside held tree/scripts/run --windows --tove ./gate.exe --test-threads 1
  held=$beside_pid
  until [[ -e started ]]; do
    kill -0 "$held" 2>/dev/null || { cat held.out held.err >&2; fail "the held run ended before its tove started"; }
    sleep 1
  done
  run other 0 tree/scripts/run --windows
  shows other "$passed_all"
  : >release
  awaited held "$held" 101
  shows held "test result: FAILED. 0 passed; 7 failed;"

  # A tove that ends the suite with exit status 0, as wine ending it from
  # outside (wineserver -k) does.
  windows_program cutter.exe '#include <windows.h>
#include <tlhelp32.h>
int main(void) {
    DWORD parent = 0;
    PROCESSENTRY32 entry = {.dwSize = sizeof entry};
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry))
        if (entry.th32ProcessID == GetCurrentProcessId()) parent = entry.th32ParentProcessID;
    HANDLE suite = OpenProcess(PROCESS_TERMINATE, FALSE, parent);
    return suite != NULL && TerminateProcess(suite, 0) ? 3 : 4;
}'
  run cut 1 tree/scripts/run --windows --tove ./cutter.exe --test-threads 1
  shows cut "error: hook_chain.exe exited 0 before its report ended (its last line: 'running 7 tests')"
  ;;

# A failing Windows tove and the Windows reference tove at once: each its own
# build directory and its own verdict.
windows_tove_builds)
  clean_tree tree
  windows_program wfail.exe "int main(void) { return 3; }"
  beside failing tree/scripts/run --windows --tove ./wfail.exe
  failing=$beside_pid
  beside reference tree/scripts/run --windows
  awaited reference "$beside_pid" 0
  awaited failing "$failing" 101
  shows reference "$passed_all"
  shows failing "test result: FAILED. 0 passed; 7 failed;"
  [[ $(ls tree/build-windows-tove | wc -l) == 1 ]] || fail "scripts/run --windows --tove made no build directory of its own"
  ! grep -qF wfail tree/build-windows/suite/hook_chain_tove_path.txt || fail "the reference build was built for wfail.exe"
  ;;

*)
  fail "no such journey"
  ;;
esac
echo "journey $journey: ok"
