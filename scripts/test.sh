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

if [ -f frontend/package.json ]; then
  (cd frontend && npm test)
fi
