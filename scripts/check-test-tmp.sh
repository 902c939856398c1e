#!/usr/bin/env bash
# Lists what tests left in their temporary folder (the TMPDIR that scripts/test.sh gives them) and fails
# when anything is there. Usage: scripts/check-test-tmp.sh <folder>
set -euo pipefail
folder=${1:?usage: $0 <folder>}
left=$(find "$folder" -mindepth 1 -maxdepth 1 -printf '%P\n' | sort)
if [ -n "$left" ]; then
  echo "Left in the tests' temporary folder $folder ($(wc -l <<<"$left") entries):" >&2
  sed 's/^/  /' <<<"$left" >&2
  exit 1
fi
