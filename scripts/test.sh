#!/usr/bin/env bash
# Installs what is missing, builds every component under the dev and asan presets and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh

for preset in dev asan; do
  cmake --preset "$preset"
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done

# The fuzz targets must keep building (clang with libc++); they are run by hand, not here.
if [ -d fuzz ] || [ -d 7z-reader/fuzz ]; then
  cmake --preset fuzz
  cmake --build --preset fuzz
fi

if [ -f frontend/package.json ]; then
  (cd frontend && npm test)
fi
