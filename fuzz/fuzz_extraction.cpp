// The whole extraction through its entry point, one archive per run in a fresh folder. The first byte
// chooses the format (raw, zip, 7z, rar, tar.xz); the rest is the archive file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "extraction_sandbox.hpp"

namespace archive = launcher::archive;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static launcher::fuzz::ExtractionSandbox sandbox;
  if (size == 0) return 0;
  const unsigned choice = data[0] % 5;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  sandbox.run(bytes, [&](archive::ExtractionContext& context, const std::filesystem::path& path) {
    if (choice == 4) return archive::extract_tar_xz(context, path);
    return archive::extract_archive(context, path, static_cast<archive::Format>(choice), "game.bin", nullptr);
  });
  return 0;
}
