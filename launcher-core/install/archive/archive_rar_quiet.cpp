// libunarr prints through the fortified fprintf and vfprintf and through fputc, all bound at run time.
// The dynamic linker binds a library's calls to the program's own definitions first, so the ones below
// stand in for the C library's in the whole process: they drop a write to stderr while the calling
// thread is quiet and hand every other call to the next definition (the C library's).
#include "install/archive/archive_rar_quiet.hpp"

#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>

namespace launcher::archive {

namespace {

thread_local bool quiet = false;

bool dropped(FILE* stream) { return quiet && stream == stderr; }

template <class Function>
Function next_definition(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

QuietStderr::QuietStderr() : was_quiet_(quiet) { quiet = true; }
QuietStderr::~QuietStderr() { quiet = was_quiet_; }

}  // namespace launcher::archive

extern "C" {

int __vfprintf_chk(FILE* stream, int flag, const char* format, va_list args) {
  if (launcher::archive::dropped(stream)) return 0;
  using Function = int (*)(FILE*, int, const char*, va_list);
  static const auto next = launcher::archive::next_definition<Function>("__vfprintf_chk");
  return next(stream, flag, format, args);
}

int __fprintf_chk(FILE* stream, int flag, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int written = __vfprintf_chk(stream, flag, format, args);
  va_end(args);
  return written;
}

int fputc(int c, FILE* stream) {
  if (launcher::archive::dropped(stream)) return c;
  static const auto next = launcher::archive::next_definition<int (*)(int, FILE*)>("fputc");
  return next(c, stream);
}

}  // extern "C"
