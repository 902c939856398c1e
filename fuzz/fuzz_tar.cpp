// The tar reader of emulator packages over one input taken as the tar stream itself: the input is
// compressed with xz here (the fastest preset), so the fuzzer works on tar headers, not on xz.
#include <lzma.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "extraction_sandbox.hpp"

namespace {

std::string xz(const std::uint8_t* data, std::size_t size) {
  std::string out(lzma_stream_buffer_bound(size), '\0');
  std::size_t used = 0;
  if (lzma_easy_buffer_encode(0, LZMA_CHECK_CRC64, nullptr, data, size, reinterpret_cast<std::uint8_t*>(out.data()),
                              &used, out.size()) != LZMA_OK) {
    std::abort();
  }
  out.resize(used);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static launcher::fuzz::ExtractionSandbox sandbox;
  sandbox.run(xz(data, size), [](launcher::archive::ExtractionContext& context, const std::filesystem::path& path) {
    return launcher::archive::extract_tar_xz(context, path);
  });
  return 0;
}
