// The 3DS header rewrite over one input taken as a whole image file. It may only clear the crypto
// method (0x18B) and rewrite the flags byte (0x18F) of headers marked "NCCH" (at 0x100); the file keeps
// its length, and a second pass over the rewritten file changes nothing.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "install/archive/ncch.hpp"
#include "round_trip.hpp"

using launcher::fuzz::finding;

namespace {

bool ncch_header_at(const std::uint8_t* data, std::size_t size, std::size_t position, std::size_t field) {
  if (position < field) return false;
  const std::size_t magic = position - field + 0x100;
  return magic + 4 <= size && std::memcmp(data + magic, "NCCH", 4) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = memfd_create("image", 0);
  if (fd < 0 || ::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
  const auto changed = launcher::ncch::mark_plaintext_partitions(fd);
  std::vector<std::uint8_t> after(size + 1);
  const auto length = ::pread(fd, after.data(), after.size(), 0);
  if (length != static_cast<ssize_t>(size)) finding("the image changed its length", "");
  for (std::size_t i = 0; i < size; ++i) {
    if (after[i] == data[i]) continue;
    if (!ncch_header_at(data, size, i, 0x18B) && !ncch_header_at(data, size, i, 0x18F)) {
      finding("a byte changed outside the crypto fields", "");
    }
  }
  if (changed && *changed > 0) {
    const auto again = launcher::ncch::mark_plaintext_partitions(fd);
    if (!again || *again != 0) finding("a second pass changed the image again", "");
  }
  ::close(fd);
  return 0;
}
