#!/usr/bin/env bash
# Every command README.md gives in a sh block is walked by something CI runs,
# and every cmake block stands as it is in the project the subdirectory
# journey builds, so README and what CI runs cannot drift apart unseen:
#   - a line that a journey names with `readme 'LINE'` or `readme "LINE"` (tests/journeys/journeys.sh,
#     which also fails when README stops showing it);
#   - a line that scripts/test runs with `readme_walk "LINE"`, or whose steps it
#     names with `readme_shows "LINE"`;
#   - a line of .ci/run itself.
# A comment after a command (two spaces or more, then #) is not part of it.
#
#   readme_walked.sh SOURCE_DIR
set -euo pipefail
root=$1
status=0

# block_lines LANGUAGE: the lines of README's ```LANGUAGE blocks, comments after them aside.
block_lines() {
  awk -v open="\`\`\`$1" '/^```/ { fence = ($0 == open && !fence); next } fence' "$root/README.md" |
    sed 's/[[:space:]]\{2,\}#.*$//'
}

walked=$(
  sed -n "s/^ *readme '\(.*\)'\$/\1/p" "$root/tests/journeys/journeys.sh"
  sed -n 's/^ *readme "\(.*\)"$/\1/p' "$root/tests/journeys/journeys.sh"
  sed -n 's/.*readme_\(walk\|shows\) "\(.*\)".*/\2/p' "$root/scripts/test"
  grep -v '^#' "$root/.ci/run"
)

while IFS= read -r line; do
  [[ -z $line ]] && continue
  grep -qxF -- "$line" <<<"$walked" || {
    echo "README.md shows \`$line\`, which nothing that CI runs walks (see $0)" >&2
    status=1
  }
done < <(block_lines sh)

project=$(sed 's/[[:space:]]\{2,\}#.*$//' "$root/tests/journeys/parent/CMakeLists.txt")
while IFS= read -r line; do
  [[ -z $line ]] && continue
  grep -qxF -- "$line" <<<"$project" || {
    echo "README.md shows \`$line\` in a cmake block, which tests/journeys/parent/CMakeLists.txt lacks" >&2
    status=1
  }
done < <(block_lines cmake)

exit "$status"
