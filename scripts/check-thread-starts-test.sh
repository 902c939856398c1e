#!/usr/bin/env bash
# The thread-start check sees a start however the source spells it: each source below, built into a
# library, fails the check; a library that starts no thread passes it. A file it cannot read, whole or in
# part, fails it too, named.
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

# nm fails on the first two and only warns, succeeding, on the other two.
printf 'not an object\n' >"$work/garbage.o"
: >"$work/empty.o"
head -c 64 "$work/none.o" >"$work/truncated.o"
cp "$work/libnone.a" "$work/libgarbage-member.a"
ar qc "$work/libgarbage-member.a" "$work/garbage.o"
for unreadable in garbage.o empty.o truncated.o libgarbage-member.a; do
  if output=$(bash "$check" "$work/libnone.a" "$work/$unreadable"); then
    echo "passed unread: $unreadable"
  elif [[ $output != *"$work/$unreadable cannot be read"* ]]; then
    echo "$unreadable: the check did not name it: $output"
  else
    continue
  fi
  status=1
done
exit $status
