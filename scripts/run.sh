#!/usr/bin/env bash
# Installs what is missing, builds the release preset and starts the launcher.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh
cmake --preset release
cmake --build --preset release

app=build/release/launcher-desktop/launcher
if [ -x "$app" ]; then
  exec "$app" "$@"
fi
echo "O aplicativo de desktop ainda não faz parte deste build: as bibliotecas foram compiladas em build/release."
