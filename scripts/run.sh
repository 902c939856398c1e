#!/usr/bin/env bash
# Installs what is missing, builds the release preset and starts the launcher.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/install-deps.sh
cmake --preset release
cmake --build --preset release

# The launcher is a window: without a graphical session there is nothing to start it in.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "O Launcher precisa de uma sessão gráfica (DISPLAY ou WAYLAND_DISPLAY não definido): o build está em build/release." >&2
  exit 1
fi
exec build/release/launcher-desktop/launcher "$@"
