// Opens and fully decodes one input as a 7z archive under the extractor's limits: 16 MiB of header reads,
// 128 MiB of decoder memory. Decoded output is capped so that a small bomb cannot stall the run.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "sevenz/decoder.hpp"
#include "sevenz/reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::uint64_t header_budget = 16 * 1024 * 1024;
  constexpr std::uint64_t max_output = 64 * 1024 * 1024;
  auto source = std::make_unique<sevenz::SpanSource>(std::span(data, size), header_budget);
  auto* budget = source.get();
  auto opened = sevenz::open_7z_archive(std::move(source), {});
  if (!opened) return 0;
  budget->set_budget(sevenz::unlimited_budget);
  std::vector<std::uint8_t> buffer(1 << 16);
  std::uint64_t total = 0;
  (void)sevenz::for_each_entries(*opened, sevenz::header_memory_limit_kb,
                                 [&](const sevenz::Entry7z&, sevenz::ByteReader& reader) -> sevenz::Result<void> {
                                   for (;;) {
                                     auto n = reader.read(buffer);
                                     if (!n) return std::unexpected(sevenz::Archive7zError::from_io(n.error()));
                                     total += *n;
                                     if (*n == 0) return {};
                                     if (total > max_output)
                                       return std::unexpected(sevenz::Archive7zError::other("output cap"));
                                   }
                                 });
  return 0;
}
