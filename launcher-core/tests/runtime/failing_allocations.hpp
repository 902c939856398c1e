#pragma once
// The runtime tests' own operator new (failing_allocations.cpp), which can fail the allocations of one
// thread as at the system's memory limit: while a `FailingAllocations` lives, every allocation of the
// thread that made it throws std::bad_alloc.

namespace launcher::runtime::test {

class FailingAllocations {
 public:
  FailingAllocations();
  ~FailingAllocations();
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;
};

}  // namespace launcher::runtime::test
