// LZMA and LZMA2 through the LZMA library's raw decoders, always on the calling thread: the memory estimate
// of a block counts one decoder per coder, so no decoder may add worker threads with buffers of their own.
#include <lzma.h>

#include <vector>

#include "links.hpp"

namespace sevenz::detail {
namespace {

class LzmaReader final : public ByteReader {
 public:
  LzmaReader(ReaderPtr input, std::uint64_t unpack_size) : input_(std::move(input)), remaining_(unpack_size) {}
  ~LzmaReader() override { lzma_end(&stream_); }
  LzmaReader(const LzmaReader&) = delete;
  LzmaReader& operator=(const LzmaReader&) = delete;

  bool start(const LzmaSettings& settings, std::uint64_t unpack_size) {
    lzma_options_lzma options{};
    options.dict_size = settings.dictionary_size;
    lzma_filter filters[2] = {{LZMA_VLI_UNKNOWN, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (settings.lzma2) {
      filters[0] = {LZMA_FILTER_LZMA2, &options};
    } else {
      if (settings.lclppb >= 9 * 5 * 5) return false;
      options.lc = settings.lclppb % 9;
      options.lp = (settings.lclppb / 9) % 5;
      options.pb = settings.lclppb / 45;
      options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
      options.ext_size_low = static_cast<std::uint32_t>(unpack_size);
      options.ext_size_high = static_cast<std::uint32_t>(unpack_size >> 32);
      filters[0] = {LZMA_FILTER_LZMA1EXT, &options};
    }
    return lzma_raw_decoder(&stream_, filters) == LZMA_OK;
  }

  IoResult<std::size_t> read(std::span<std::uint8_t> out) override {
    if (remaining_ == 0 || out.empty()) return 0;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), remaining_));
    stream_.next_out = out.data();
    stream_.avail_out = want;
    while (stream_.avail_out == want) {
      if (stream_.avail_in == 0 && !input_done_) {
        auto n = input_->read(input_buffer_);
        if (!n) return std::unexpected(n.error());
        input_done_ = *n == 0;
        stream_.next_in = input_buffer_.data();
        stream_.avail_in = *n;
      }
      const lzma_ret ret = lzma_code(&stream_, input_done_ ? LZMA_FINISH : LZMA_RUN);
      if (ret == LZMA_STREAM_END) {
        if (stream_.avail_out == want) {
          return std::unexpected(
              IoError{IoErrorKind::UnexpectedEof, "compressed data ended before its declared size", {}, false});
        }
        break;
      }
      if (ret == LZMA_BUF_ERROR) return std::unexpected(unexpected_eof());
      if (ret != LZMA_OK)
        return std::unexpected(IoError{IoErrorKind::InvalidData, "corrupt compressed data", {}, false});
    }
    const std::size_t produced = want - stream_.avail_out;
    remaining_ -= produced;
    return produced;
  }

 private:
  ReaderPtr input_;
  std::uint64_t remaining_;
  lzma_stream stream_ = LZMA_STREAM_INIT;
  std::vector<std::uint8_t> input_buffer_ = std::vector<std::uint8_t>(1 << 16);
  bool input_done_ = false;
};

}  // namespace

IoResult<ReaderPtr> make_lzma_reader(ReaderPtr input, std::uint64_t unpack_size, const LzmaSettings& settings) {
  auto reader = std::make_unique<LzmaReader>(std::move(input), unpack_size);
  if (!reader->start(settings, unpack_size)) {
    return std::unexpected(IoError{IoErrorKind::Other, "the LZMA decoder could not be created", {}, false});
  }
  return reader;
}

}  // namespace sevenz::detail
