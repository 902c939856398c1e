#!/usr/bin/env bash
# Fails when product code starts a thread itself instead of through the runtime's helpers
# (launcher-core/runtime/), which turn a start refused at the system's thread or memory limit into an
# answer, where a bare std::thread, std::jthread or std::async throws and ends the process.
#
# It reads what the compiler made of the sources, so no spelling escapes it: the files given (ctest
# ThreadStartRule gives the product's built libraries but the runtime's, and the program's own objects) may
# not reference pthread_create, thrd_create or the start of std::thread, behind every std::thread,
# std::jthread and std::async. Tests, the test tools and the fuzz targets are no product code.
#
# usage: check-thread-starts.sh <library or object file>...
set -euo pipefail
(($# > 0)) || { echo "usage: $0 <library or object file>..."; exit 2; }
symbols=$(mktemp)
trap 'rm -f "$symbols"' EXIT
for file; do
  [[ -f $file ]] || { echo "$file is missing: build first."; exit 1; }
  # A file nm cannot read fails, and so does one it reads in part: nm only warns, and succeeds, for an
  # archive member it cannot read or an object without its symbol table.
  if ! problems=$(nm -A -u "$file" 2>&1 >>"$symbols") || [[ -n $problems ]]; then
    echo "$file cannot be read: build it again."
    if [[ -n $problems ]]; then echo "$problems"; fi
    exit 1
  fi
done
# grep's 1 is "no start found", its only answer that passes.
found=$(grep -E ' [Uvw] (pthread_create|thrd_create|_ZNSt6thread15_M_start_thread)' "$symbols" || (($? == 1)))
if [[ -n $found ]]; then
  echo "Threads started outside launcher-core/runtime (use start_detached, start_joined, start_async or"
  echo "run_with_stack there):"
  echo "$found"
  exit 1
fi
