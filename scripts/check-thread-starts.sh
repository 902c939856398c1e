#!/usr/bin/env bash
# Fails when product code starts a thread itself instead of through the runtime's helpers
# (launcher-core/runtime/), which turn a start refused at the system's thread or memory limit into an
# answer, where a bare std::thread, std::jthread or std::async throws and ends the process. Tests, the
# test tools and the fuzz targets are no product code and are not checked.
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"
product=(7z-reader app-context launcher-core launcher-desktop updater)
found=$(find "${product[@]}" \( -path '*/tests' -o -path '*/fuzz' -o -path launcher-core/runtime \) -prune -o \
  -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.cc' \) -print0 |
  xargs -0 grep -nP '^(?!\s*//).*\bstd::(j?thread\b(?!::)|async\b)' || true)
if [[ -n $found ]]; then
  echo "Threads started outside launcher-core/runtime (use start_detached, start_joined or start_async there):"
  echo "$found"
  exit 1
fi
