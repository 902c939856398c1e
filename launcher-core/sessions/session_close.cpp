#include "sessions/session_close.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <signal.h>

#include <mutex>
#include <vector>

namespace launcher::session {
namespace {

// Xlib reports a failed request to one handler for the whole process: one close request at a time.
std::mutex x_errors_guard;
int x_request_error = Success;  // the error of the last failed request

int remember_x_error(Display*, XErrorEvent* error) {
  x_request_error = error->error_code;
  return 0;
}

// One enumeration: the target, the connection and the last failed send.
struct WindowCloseContext {
  Display* display = nullptr;
  pid_t target = 0;
  Atom pid_atom = None;
  Atom protocols = None;
  Atom delete_window = None;
  std::optional<std::error_code> last_error;
};

std::optional<pid_t> window_pid(const WindowCloseContext& context, Window window) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  const int status = XGetWindowProperty(context.display, window, context.pid_atom, 0, 1, False, XA_CARDINAL, &type,
                                        &format, &count, &after, &data);
  std::optional<pid_t> pid;
  if (status == Success && data && type == XA_CARDINAL && format == 32 && count == 1) {
    pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
  }
  if (data) XFree(data);
  return pid;
}

std::vector<Window> children_of(Display* display, Window window) {
  Window root = None;
  Window parent = None;
  Window* children = nullptr;
  unsigned int count = 0;
  std::vector<Window> found;
  if (XQueryTree(display, window, &root, &parent, &children, &count) != 0 && children) {
    found.assign(children, children + count);
  }
  if (children) XFree(children);
  return found;
}

// The step for one window: a window of the target gets WM_DELETE_WINDOW; a send that fails is kept and
// the enumeration goes on. Returns whether the window belongs to the target.
bool close_window_callback(Window window, WindowCloseContext& context) {
  if (window_pid(context, window) != context.target) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = context.protocols;
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(context.delete_window);
  event.xclient.data.l[1] = CurrentTime;
  x_request_error = Success;
  const Status sent = XSendEvent(context.display, window, False, NoEventMask, &event);
  XSync(context.display, False);
  // A window that is gone needs no close: closing one window of a program often takes its others with it
  // (Wine's helper windows go with the program's main window) before the enumeration reaches them.
  if (sent == 0 || (x_request_error != Success && x_request_error != BadWindow)) {
    context.last_error = std::make_error_code(std::errc::io_error);
  }
  return true;
}

os::IoResult<void> close_windows(Display* display, pid_t pid) {
  std::lock_guard guard(x_errors_guard);
  const auto previous = XSetErrorHandler(remember_x_error);
  WindowCloseContext context{display,
                             pid,
                             XInternAtom(display, "_NET_WM_PID", False),
                             XInternAtom(display, "WM_PROTOCOLS", False),
                             XInternAtom(display, "WM_DELETE_WINDOW", False),
                             std::nullopt};
  // Top-level windows are the root's children, or, under a window manager, the client windows inside
  // its frames one level further down.
  for (Window top : children_of(display, DefaultRootWindow(display))) {
    if (close_window_callback(top, context)) continue;
    for (Window client : children_of(display, top)) close_window_callback(client, context);
  }
  XSetErrorHandler(previous);
  if (context.last_error) return std::unexpected(*context.last_error);
  return {};
}

LauncherError forced_warning() {
  return LauncherError{codes::SESSION_FORCED,
                       "O emulador não respondeu em 10 segundos e foi encerrado à força. Alterações ainda não "
                       "gravadas podem ter sido perdidas."};
}

LauncherError close_failed_warning() {
  return LauncherError{codes::SESSION_CLOSE_FAILED,
                       "O pedido de saída normal falhou. O processo foi encerrado à força; alterações ainda não "
                       "gravadas pelo emulador podem ter sido perdidas."};
}

os::IoResult<CloseResult> forced(OwnedProcess& process, LauncherError warning) {
  auto status = owned_process::kill_and_wait(process);
  if (!status) return std::unexpected(status.error());
  return CloseResult{*status, std::move(warning)};
}

}  // namespace

os::IoResult<void> request_window_close(pid_t pid) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    // The process is ours and not yet reaped, so its pid names it alone.
    if (::kill(pid, SIGTERM) != 0 && errno != ESRCH) return os::last_io_error();
    return {};
  }
  auto result = close_windows(display, pid);
  XCloseDisplay(display);
  return result;
}

os::IoResult<CloseResult> close_session_process(OwnedProcess& process, const Session& session,
                                                const CloseGrace& grace) {
  auto ended = process.process().try_wait();
  if (!ended) return std::unexpected(ended.error());
  if (*ended) return CloseResult{**ended, std::nullopt};

  if (!request_window_close(process.id())) return forced(process, close_failed_warning());
  const auto deadline = runtime::Clock::now() + grace.deadline;

  if (session.profile_id == "wii" && session.purpose == "game") {
    auto first = owned_process::wait_for_exit(process, runtime::StopSignal{},
                                              std::min(deadline, runtime::Clock::now() + grace.first_step));
    if (!first) return std::unexpected(first.error());
    if (*first) return CloseResult{**first, std::nullopt};
    if (auto again = request_window_close(process.id()); !again) return std::unexpected(again.error());
  }

  auto status = owned_process::wait_for_exit(process, runtime::StopSignal{}, deadline);
  if (!status) return std::unexpected(status.error());
  if (*status) return CloseResult{**status, std::nullopt};
  return forced(process, forced_warning());
}

}  // namespace launcher::session
