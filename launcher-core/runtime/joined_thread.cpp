/*
 * Starts threads whose owner waits for them. start_joined gives the thread to a handle that joins
 * when dropped, while run_with_stack goes to pthreads directly, because std::jthread takes no
 * stack size, and joins before it returns.
 */
#include "runtime/joined_thread.hpp"

#include <pthread.h>

namespace launcher::runtime {

std::optional<JoinedThread> start_joined(std::move_only_function<void()> work) {
  auto thread = try_start([&work] { return std::jthread(std::move(work)); });
  if (!thread) return std::nullopt;
  return JoinedThread(std::move(*thread));
}

std::expected<void, std::error_code> run_with_stack(std::size_t stack_bytes, const char* name,
                                                    std::move_only_function<void()> work) {
  pthread_attr_t attributes;
  if (const int failed = pthread_attr_init(&attributes); failed != 0) {
    return std::unexpected(std::error_code(failed, std::generic_category()));
  }
  int failed = pthread_attr_setstacksize(&attributes, stack_bytes);
  pthread_t thread;
  const auto run = [](void* data) -> void* {
    (*static_cast<std::move_only_function<void()>*>(data))();
    return nullptr;
  };
  // The new thread gets a pointer to this call's own `work`, which stays valid because the join
  // below comes before the return.
  if (failed == 0) failed = pthread_create(&thread, &attributes, run, &work);
  pthread_attr_destroy(&attributes);
  if (failed != 0) return std::unexpected(std::error_code(failed, std::generic_category()));
  pthread_setname_np(thread, name);
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace launcher::runtime
