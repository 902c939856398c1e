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

  // Past the declared size, the first read checks that the stream ends there.
  IoResult<std::size_t> read(std::span<std::uint8_t> out) override {
    if (out.empty()) return 0;
    if (remaining_ == 0) return check_end();
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), remaining_));
    auto produced = decode(out.first(want));
    if (!produced) return produced;
    if (*produced == 0) {
      return std::unexpected(
          IoError{IoErrorKind::UnexpectedEof, "compressed data ended before its declared size", {}, false});
    }
    remaining_ -= *produced;
    return produced;
  }

 private:
  // Decodes until `out` has at least one byte or the stream ends.
  IoResult<std::size_t> decode(std::span<std::uint8_t> out) {
    if (ended_) return 0;
    stream_.next_out = out.data();
    stream_.avail_out = out.size();
    while (stream_.avail_out == out.size()) {
      if (stream_.avail_in == 0 && !input_done_) {
        auto n = input_->read(input_buffer_);
        if (!n) return std::unexpected(n.error());
        input_done_ = *n == 0;
        stream_.next_in = input_buffer_.data();
        stream_.avail_in = *n;
      }
      const lzma_ret ret = lzma_code(&stream_, input_done_ ? LZMA_FINISH : LZMA_RUN);
      if (ret == LZMA_STREAM_END) {
        ended_ = true;
        break;
      }
      if (ret == LZMA_BUF_ERROR) return std::unexpected(unexpected_eof());
      if (ret != LZMA_OK)
        return std::unexpected(IoError{IoErrorKind::InvalidData, "corrupt compressed data", {}, false});
    }
    return out.size() - stream_.avail_out;
  }

  // A stream that would decode past its declared size, or packed data left after its end, is damage:
  // a small declared size must not hide a large stream.
  IoResult<std::size_t> check_end() {
    if (end_checked_) return 0;
    end_checked_ = true;
    std::uint8_t extra = 0;
    auto produced = decode(std::span(&extra, 1));
    if (!produced) return produced;
    if (*produced != 0) return std::unexpected(past_declared_size());
    if (stream_.avail_in != 0) return std::unexpected(past_declared_size());
    auto more = input_->read(input_buffer_);
    if (!more) return std::unexpected(more.error());
    if (*more != 0) return std::unexpected(past_declared_size());
    return 0;
  }

  static IoError past_declared_size() {
    return IoError{IoErrorKind::InvalidData, "compressed data continues past its declared size", {}, false};
  }

  ReaderPtr input_;
  std::uint64_t remaining_;
  lzma_stream stream_ = LZMA_STREAM_INIT;
  std::vector<std::uint8_t> input_buffer_ = std::vector<std::uint8_t>(1 << 16);
  bool input_done_ = false;
  bool ended_ = false;
  bool end_checked_ = false;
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
