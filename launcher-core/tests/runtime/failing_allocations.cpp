// In a file of its own: where a new-expression sits beside these, the compiler may inline them into it.
#include "failing_allocations.hpp"

#include <cstdlib>
#include <new>

namespace {

thread_local bool allocations_fail = false;

}  // namespace

namespace launcher::runtime::test {

FailingAllocations::FailingAllocations() { allocations_fail = true; }
FailingAllocations::~FailingAllocations() { allocations_fail = false; }

}  // namespace launcher::runtime::test

void* operator new(std::size_t size) {
  void* memory = allocations_fail ? nullptr : std::malloc(size == 0 ? 1 : size);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocations_fail ? nullptr : std::malloc(size == 0 ? 1 : size);
}

void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
