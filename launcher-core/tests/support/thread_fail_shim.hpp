#pragma once
// The thread-start shim of tools/thread-fail-shim, when the test program runs with it preloaded (its
// ctest runs do so): `arm(n)` makes the nth thread start from then on fail as at the system's limit.
#include <dlfcn.h>

namespace thread_fail_shim {

using Arm = void (*)(long nth);

// None when the shim is not loaded: the test is then skipped.
inline Arm arm_function() { return reinterpret_cast<Arm>(::dlsym(RTLD_DEFAULT, "thread_fail_shim_arm")); }

}  // namespace thread_fail_shim
