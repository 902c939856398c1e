#!/usr/bin/env bash
# Fails when a file of a lower area includes a header of a higher one (tests too: tests/<area>/ counts as
# <area>). The build catches such includes in code that links; this catches them everywhere else.
# emulators/ is one library whose sub-folders are ordered the same way: only this check keeps them so.
set -euo pipefail
cd "${1:-$(dirname "$0")}"
areas=(base runtime os catalog queue install/archive install downloads
  emulators/storage emulators/system emulators/packages emulators/registration emulators/profiles emulators/launch
  sessions)

rank_of() {  # rank of the area a path starts with; install/archive before install
  local path=$1 i
  for ((i = ${#areas[@]} - 1; i >= 0; i--)); do
    if [[ $path == "${areas[i]}/"* && ! ($path == install/archive/* && ${areas[i]} == install) ]]; then
      echo "$i"
      return
    fi
  done
  echo -1
}

status=0
while IFS= read -r file; do
  own=${file#tests/}
  from=$(rank_of "$own")
  ((from >= 0)) || continue
  while IFS= read -r header; do
    to=$(rank_of "$header")
    if ((to > from)); then
      echo "$file includes \"$header\": ${areas[to]} is above ${areas[from]}"
      status=1
    fi
  done < <(sed -nE 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)".*/\1/p' "$file")
done < <(find . -path ./tests/support -prune -o -type f \( -name '*.cpp' -o -name '*.hpp' \) -print | sed 's|^\./||')
exit $status
