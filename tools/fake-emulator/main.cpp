// The project's fake emulator: what it does comes from its arguments, in order.
//
//   --report FILE        write its arguments, working directory, environment, open descriptors and pid
//                        to FILE
//   --stdout N           write N bytes to standard output (--stderr N: to standard error)
//   --sleep MS           sleep
//   --ignore-term        ignore SIGTERM
//   --grandchild MS      start a process that keeps standard output and error open for MS
//   --window FILE        open an X11 window and write "open" to FILE; a close request writes "closed
//                        politely" to FILE and exits 0
//   --stubborn-window FILE  open an X11 window that ignores close requests, writing how many it has
//                        received to FILE each time
//   --wait               wait until ended from outside
//   --signal N           end by signal N
//   --exit N             exit with status N
//   --print TEXT         write TEXT to standard output, with \n, \r, \\ and \xHH decoded
//   --version            nothing: a version question, answered by the options before it
//
// Started through a PE runner, its first argument is a Windows program file (it starts with "MZ"),
// which it skips. Options stored in that file after the line "fake-emulator-script", one per line, run
// before the command line's own.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <dirent.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

void write_bytes(int fd, long count) {
  std::vector<char> chunk(65536, 'x');
  while (count > 0) {
    const long part = std::min<long>(count, static_cast<long>(chunk.size()));
    const ssize_t put = ::write(fd, chunk.data(), static_cast<std::size_t>(part));
    if (put <= 0) std::exit(70);
    count -= put;
  }
}

// "fd=N TARGET" for each open descriptor above the standard streams but the listing's own.
std::string descriptors() {
  std::string lines;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) std::exit(72);
  while (const dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    if (entry->d_name[0] == '.' || fd <= 2 || fd == ::dirfd(dir)) continue;
    const auto target = std::filesystem::read_symlink(std::string("/proc/self/fd/") + entry->d_name);
    lines += "fd=" + std::to_string(fd) + " " + target.string() + "\n";
  }
  ::closedir(dir);
  return lines;
}

void report(const std::string& file, int argc, char** argv) {
  const std::string open_descriptors = descriptors();
  std::ofstream out(file);
  for (int i = 0; i < argc; ++i) out << "arg=" << argv[i] << '\n';
  out << "cwd=" << std::filesystem::current_path().string() << '\n';
  for (char** entry = environ; *entry; ++entry) out << "env=" << *entry << '\n';
  out << open_descriptors;
  out << "pid=" << ::getpid() << '\n';
}

bool is_pe_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  char head[2] = {};
  return in.read(head, 2) && head[0] == 'M' && head[1] == 'Z';
}

// The lines stored after the script marker of a Windows program file; none without a marker.
std::vector<std::string> script_of(const char* path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  constexpr std::string_view marker = "\nfake-emulator-script\n";
  const auto at = bytes.find(marker);
  std::vector<std::string> lines;
  if (at == std::string::npos) return lines;
  std::string_view rest = std::string_view(bytes).substr(at + marker.size());
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    lines.emplace_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return lines;
}

std::string decode_escapes(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char kind = text[++i];
    if (kind == 'n') {
      out += '\n';
    } else if (kind == 'r') {
      out += '\r';
    } else if (kind == 'x' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += kind;
    }
  }
  return out;
}

// A window that carries our pid and takes part in WM_DELETE_WINDOW.
[[noreturn]] void run_window(const std::string& file, bool stubborn) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) std::exit(71);
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 64, 64, 0, 0, 0);
  Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
  XSetWMProtocols(display, window, &delete_window, 1);
  const unsigned long pid = static_cast<unsigned long>(::getpid());
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  XMapWindow(display, window);
  XSync(display, False);
  std::ofstream(file) << "open\n";
  int requests = 0;
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type != ClientMessage || static_cast<Atom>(event.xclient.data.l[0]) != delete_window) continue;
    std::ofstream out(file, std::ios::trunc);
    if (!stubborn) {
      out << "closed politely\n";
      out.close();
      std::exit(0);
    }
    out << ++requests << '\n';
  }
}

}  // namespace

int main(int real_argc, char** real_argv) {
  std::vector<std::string> script;
  int first = 1;
  if (real_argc > 1 && is_pe_file(real_argv[1])) {
    first = 2;
    script = script_of(real_argv[1]);
  }
  // The program's own name and file, its script, then its command line.
  std::vector<char*> arguments(real_argv, real_argv + first);
  for (auto& line : script) arguments.push_back(line.data());
  arguments.insert(arguments.end(), real_argv + first, real_argv + real_argc);
  const int argc = static_cast<int>(arguments.size());
  char** argv = arguments.data();
  for (int i = first; i < argc; ++i) {
    const std::string_view option = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : "";
    if (option == "--report") {
      report(value, argc, argv);
    } else if (option == "--stdout" || option == "--stderr") {
      write_bytes(option == "--stdout" ? 1 : 2, std::atol(value));
    } else if (option == "--sleep") {
      ::usleep(static_cast<useconds_t>(std::atol(value)) * 1000);
    } else if (option == "--ignore-term") {
      std::signal(SIGTERM, SIG_IGN);
      --i;
    } else if (option == "--grandchild") {
      if (::fork() == 0) {
        ::usleep(static_cast<useconds_t>(std::atol(value)) * 1000);
        std::_Exit(0);
      }
    } else if (option == "--window" || option == "--stubborn-window") {
      run_window(value, option == "--stubborn-window");
    } else if (option == "--wait") {
      for (;;) ::pause();
    } else if (option == "--signal") {
      std::signal(std::atoi(value), SIG_DFL);
      std::raise(std::atoi(value));
    } else if (option == "--print") {
      const std::string text = decode_escapes(value);
      if (::write(1, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return 70;
    } else if (option == "--version") {
      --i;
    } else if (option == "--exit") {
      return std::atoi(value);
    } else {
      std::fprintf(stderr, "fake-emulator: unknown option %s\n", argv[i]);
      return 64;
    }
    ++i;
  }
  return 0;
}
