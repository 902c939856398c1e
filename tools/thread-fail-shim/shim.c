// Preloaded into a test program (LD_PRELOAD), this library makes one chosen thread start fail as the
// system does at its thread or memory limit (EAGAIN). A test arms it with `thread_fail_shim_arm(n)`,
// found through dlsym, to fail the nth pthread_create from then on; the calls after it succeed again.
// It says so on standard error when it fails one, so a test knows whether the nth start came at all.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <string.h>
#include <unistd.h>

static atomic_long countdown;  // 0: disarmed

void thread_fail_shim_arm(long nth) { atomic_store(&countdown, nth); }

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*), void* argument) {
  typedef int (*Create)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static Create next_create;
  if (next_create == NULL) {
    void* found = dlsym(RTLD_NEXT, "pthread_create");
    memcpy(&next_create, &found, sizeof next_create);  // POSIX guarantees the two pointers agree
  }
  long left = atomic_load(&countdown);
  while (left > 0 && !atomic_compare_exchange_weak(&countdown, &left, left - 1)) {
  }
  if (left == 1) {
    static const char refused[] = "thread-fail-shim: a thread start refused\n";
    write(STDERR_FILENO, refused, sizeof refused - 1);
    return EAGAIN;
  }
  return next_create(thread, attributes, start, argument);
}
