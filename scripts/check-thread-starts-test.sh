#!/usr/bin/env bash
# The thread-start check sees a start however the source spells it: each source below, built into a
# library, fails the check; a library that starts no thread passes it.
set -euo pipefail
check=$(cd "$(dirname "$0")" && pwd)/check-thread-starts.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

declare -A starts=(
  [using-namespace]=$'#include <thread>\nusing namespace std;\nvoid f() { thread([] {}).detach(); }'
  [namespace-alias]=$'#include <thread>\nnamespace s = std;\nvoid f() { s::jthread t([] {}); }'
  [two-lines]=$'#include <future>\nvoid f() {\n  auto r = std::\n      async(std::launch::async, [] {});\n}'
  [pthread]=$'#include <pthread.h>\nvoid f() {\n  pthread_t t;\n  pthread_create(&t, nullptr, [](void*) -> void* { return nullptr; }, nullptr);\n}'
  [inl]=$'#include "starts.inl"'
  [none]=$'int f() { return 1; }'
)
printf '#include <thread>\nvoid g() { std::thread([] {}).join(); }\n' >"$work/starts.inl"

status=0
for spelling in "${!starts[@]}"; do
  printf '%s\n' "${starts[$spelling]}" >"$work/$spelling.cpp"
  "${CXX:-c++}" -std=c++23 -c -I "$work" "$work/$spelling.cpp" -o "$work/$spelling.o"
  ar qc "$work/lib$spelling.a" "$work/$spelling.o"
  if output=$(bash "$check" "$work/lib$spelling.a"); then
    [[ $spelling == none ]] && continue
    echo "not seen: a thread started through $spelling"
  elif [[ $spelling == none ]]; then
    echo "a library that starts no thread was refused: $output"
  elif [[ $output == *"lib$spelling.a"* ]]; then
    continue
  else
    echo "$spelling: the check did not name the library: $output"
  fi
  status=1
done
exit $status
