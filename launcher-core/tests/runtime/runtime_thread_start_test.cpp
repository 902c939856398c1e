// Thread starts at the system's memory limit: the allocation a start makes fails (std::bad_alloc), and
// each helper of the runtime reports the start as refused, as it does at the thread limit.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>

#include "failing_allocations.hpp"
#include "runtime/detached_thread.hpp"
#include "runtime/joined_thread.hpp"

namespace launcher::runtime {
namespace {

TEST(ThreadStart, AStartWhoseAllocationFailsIsRefusedAndTheNextOneRuns) {
  const struct {
    std::string helper;
    std::function<bool(std::move_only_function<void()>)> start;  // whether the work was started
  } helpers[] = {
      {"start_detached", [](auto work) { return start_detached(std::move(work)); }},
      {"start_joined", [](auto work) { return start_joined(std::move(work)).has_value(); }},
      {"start_async", [](auto work) { return start_async(std::move(work)).has_value(); }},
  };
  for (const auto& h : helpers) {
    SCOPED_TRACE(h.helper);
    bool ran = false;
    std::move_only_function<void()> work = [&ran] { ran = true; };
    bool started = true;
    {
      const test::FailingAllocations at_the_limit;
      started = h.start(std::move(work));
    }
    EXPECT_FALSE(started);
    EXPECT_FALSE(ran);
    // A joined or async start has ended when its handle goes; a detached one is waited for here.
    std::promise<void> done;
    EXPECT_TRUE(h.start([&done] { done.set_value(); }));
    done.get_future().wait();
  }
}

}  // namespace
}  // namespace launcher::runtime
