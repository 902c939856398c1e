// The lines between the launcher and the session supervisor, read by either end: the supervisor's
// events and the launcher's lease and launch requests. A written line must also stay one line.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/records/supervisor.hpp"
#include "round_trip.hpp"

namespace {

template <class T>
void line_round_trip(std::string_view line) {
  launcher::fuzz::round_trip<T>(line, [](std::string_view text) {
    // The input is cut at its first newline, so only a written line can hold one.
    if (text.find('\n') != std::string_view::npos) launcher::fuzz::finding("a written line breaks", text);
    return launcher::read_supervisor_line<T>(text);
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace launcher;
  // The supervisor's pipe reader splits at newlines, so a line never holds one.
  std::string_view line(reinterpret_cast<const char*>(data), size);
  line = line.substr(0, line.find('\n'));
  line_round_trip<SupervisorEvent>(line);
  line_round_trip<SupervisorLeaseRequest>(line);
  line_round_trip<SupervisorRequest>(line);
  return 0;
}
