/*
 * Carries one archive of a known format into a destination folder. extract_archive rewinds the
 * descriptor, starts a flusher and dispatches on the format. A path has to be registered with the
 * context before its data is written; write_entry then pulls the data from a reader and pushes it
 * chunk by chunk through an EntryWriter. The byte total, entry count and registered paths live in
 * the ExtractionContext, so archives extracted into the same context draw on the same limits.
 * Cancellation is polled between steps and chunks, and the first failure ends the extraction as a
 * LauncherError.
 */
#include "install/archive/archive.hpp"

#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>
#include <vector>

#include "base/install_path.hpp"
#include "install/archive/archive_internal.hpp"
#include "os/disk_space.hpp"

namespace launcher {

Result<std::uint64_t> install::AvailableSpaceProbe::available_bytes(const std::filesystem::path& path) const {
  auto free = os::available_space(path);
  if (!free) return std::unexpected(LauncherError::from_io_error(free.error()));
  return *free;
}

namespace archive {

LauncherError invalid_archive() {
  return {codes::INVALID_ARCHIVE,
          "O pacote está danificado ou contém entradas inválidas. Obtenha outra cópia e tente novamente."};
}
LauncherError limit_exceeded() {
  return {codes::ARCHIVE_LIMIT_EXCEEDED,
          "O pacote excede os limites de tamanho, quantidade de arquivos ou memória da instalação."};
}
LauncherError unsupported_archive() {
  return {codes::UNSUPPORTED_ARCHIVE,
          "O pacote usa criptografia, múltiplos volumes ou um método não suportado. Use um pacote completo sem senha."};
}
LauncherError filesystem_error() { return LauncherError::from_io_error(); }

namespace {

LauncherError insufficient_space() {
  return {codes::INSUFFICIENT_DISK_SPACE, "Não há espaço suficiente para instalar. Libere espaço e tente novamente."};
}

// Full Unicode upper case, independent of the user's locale, so "straße" and "STRASSE" collide as they
// would on a case-insensitive volume.
std::string collision_key(std::string_view path) {
  std::string key;
  icu::UnicodeString::fromUTF8(icu::StringPiece(path.data(), static_cast<std::int32_t>(path.size())))
      .toUpper(icu::Locale::getRoot())
      .toUTF8String(key);
  return key;
}

// A write may accept fewer bytes than offered, so the span shrinks by what was taken: 100 bytes
// offered and 60 accepted leave 40 for the next pass. An interrupted call wrote nothing and is
// repeated with the same span. A result of zero counts as a failure, because retrying it could
// loop forever.
Result<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(filesystem_error());
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

ExtractionContext::ExtractionContext(managed_path::OpenFile folder, std::filesystem::path root, std::uint64_t max_bytes,
                                     download::JobControl control, const SpaceProbe& space_probe)
    : folder_(std::move(folder)),
      root_(std::move(root)),
      control_(std::move(control)),
      space_probe_(&space_probe),
      max_bytes_(max_bytes) {}

Result<ExtractionContext> ExtractionContext::create(std::filesystem::path root, std::uint64_t max_bytes,
                                                    download::JobControl control, const SpaceProbe& space_probe) {
  auto folder = managed_path::open_folder(root, "", true);
  if (!folder) return std::unexpected(folder.error());
  return create(std::move(*folder), std::move(root), max_bytes, std::move(control), space_probe);
}

Result<ExtractionContext> ExtractionContext::create(managed_path::OpenFile folder, std::filesystem::path root,
                                                    std::uint64_t max_bytes, download::JobControl control,
                                                    const SpaceProbe& space_probe) {
  return ExtractionContext(std::move(folder), std::move(root), max_bytes, std::move(control), space_probe);
}

Result<managed_path::OpenFile> ExtractionContext::create_folder(std::string_view relative) const {
  return managed_path::open_folder_at(folder_.fd(), relative, true);
}

Result<managed_path::OpenFile> ExtractionContext::create_file(std::string_view relative) const {
  return managed_path::create_new_file_at(folder_.fd(), relative);
}

// For "a/b/c.bin" this registers "a" and "a/b" as implied folders, then the full path as the entry
// itself. The limit counts calls rather than distinct paths and is inclusive: with 15000 allowed,
// the 15001st entry fails.
Result<void> ExtractionContext::register_entry(std::string_view path, bool is_directory) {
  if (auto running = control_.ensure_running(); !running) return running;
  if (auto valid = install::validate_relative_path(path); !valid) return valid;
  if (++entry_count_ > entry_limit) return std::unexpected(limit_exceeded());
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    if (auto parent = register_prefix(path.substr(0, slash), true, false); !parent) return parent;
  }
  return register_prefix(path, is_directory, true);
}

Result<void> ExtractionContext::register_prefix(std::string_view prefix, bool is_directory, bool is_entry) {
  auto key = collision_key(prefix);
  if (auto found = entries_.find(key); found != entries_.end()) {
    Registered& registered = found->second;
    // The key ignores case but the stored path does not. "Data/x" followed by "data/y" is refused,
    // since both parents have the key "DATA" with different spellings. A file "a" followed by
    // "a/b" is refused too, because "a" is then needed as a folder.
    if (registered.path != prefix || registered.is_directory != is_directory) return std::unexpected(invalid_archive());
    if (is_entry) {
      // A folder implied by an earlier "a/b.txt" may still be listed once as an entry of its own.
      // A second listing of the same path is refused, whether it is a file or a folder.
      if (registered.is_explicit) return std::unexpected(invalid_archive());
      registered.is_explicit = true;
    }
    return {};
  }
  // Counts distinct paths including implied parents, so it bounds the map's growth even when few
  // entries have very deep paths.
  if (entries_.size() >= max_registered_paths) return std::unexpected(limit_exceeded());
  entries_.emplace(std::move(key), Registered{std::string(prefix), is_directory, is_entry});
  return {};
}

std::vector<InstalledFile> ExtractionContext::into_files() && { return std::move(files_); }

EntryWriter::EntryWriter(ExtractionContext& context, managed_path::OpenFile file,
                         std::optional<std::uint64_t> declared_size)
    : context_(context), file_(std::move(file)), declared_size_(declared_size) {}

// Cancellation and write failures share error_. Once it is set, later calls return without
// touching the file, so the first cause is the one reported.
bool EntryWriter::write(std::span<const std::uint8_t> bytes) {
  if (error_) return false;
  auto running = context_.control_.ensure_running();
  auto written = running ? write_checked(bytes) : running;
  if (!written) error_ = std::move(written.error());
  return !error_;
}

// One chunk: the byte budget, the declared size, the free space, then the write itself.
Result<void> EntryWriter::write_checked(std::span<const std::uint8_t> bytes) {
  const std::uint64_t n = bytes.size();
  // The limits are tested before the write, so a refused chunk leaves the file, the hash and the
  // counters as they were. This test also keeps bytes_written_ from passing max_bytes_, which the
  // unsigned subtraction in remaining_bytes relies on.
  if (n > context_.remaining_bytes()) return std::unexpected(limit_exceeded());
  // Comparing against the remainder avoids an overflowing sum. With 100 declared and 90 written, a
  // chunk of 11 is refused because 11 > 10, while a chunk of 10 passes.
  if (declared_size_ && (count_ > *declared_size_ || n > *declared_size_ - count_)) {
    return std::unexpected(limit_exceeded());
  }
  // Asked again for each chunk, because other programs can use up the disk while a long entry is
  // being written.
  auto free = context_.space_probe_->available_bytes(context_.root_);
  if (!free) return std::unexpected(filesystem_error());
  if (*free < n) return std::unexpected(insufficient_space());
  if (auto written = write_all(file_.fd(), bytes); !written) return written;
  // Hash and counters advance only once the whole chunk has been written, so the recorded size and
  // digest describe the same bytes.
  sha256_.update(bytes);
  count_ += n;
  context_.bytes_written_ += n;
  return {};
}

// Call once, after the last chunk: it gives the file away and spends the hash state. Excess data
// was already stopped during writing, so the mismatch caught here is an entry that ended early,
// such as 90 bytes of a declared 100. The record is added only if the flush step accepted the
// file.
Result<void> EntryWriter::finish(std::string path) {
  if (error_) return std::unexpected(*error_);
  if (declared_size_ && *declared_size_ != count_) return std::unexpected(invalid_archive());
  if (auto flushed = context_.flush(std::move(file_)); !flushed) return flushed;
  context_.files_.push_back(InstalledFile{std::move(path), count_, sha256_.hex_digest()});
  return {};
}

Result<void> write_entry(ExtractionContext& context, std::string_view path, std::optional<std::uint64_t> declared_size,
                         EntryReader& reader) {
  // An entry whose declared size cannot fit is refused before its file is created. Without a
  // declared size, the budget is enforced chunk by chunk in the writer.
  if (declared_size && *declared_size > context.remaining_bytes()) return std::unexpected(limit_exceeded());
  auto file = context.create_file(path);
  if (!file) return std::unexpected(file.error());
  EntryWriter writer(context, std::move(*file), declared_size);
  std::vector<std::uint8_t> buffer(chunk_size);
  for (;;) {
    if (auto running = context.control().ensure_running(); !running) return running;
    auto n = reader.read(buffer);
    if (!n) return std::unexpected(n.error());
    // A read of zero bytes means the end of the data. An empty entry gets here on the first pass
    // and is recorded with size 0.
    if (*n == 0) return writer.finish(std::string(path));
    if (!writer.write(std::span(buffer).first(*n))) return std::unexpected(*writer.error());
  }
}

// Reads from the descriptor's current offset, which is why extract_archive rewinds first. A read
// error is reported as a damaged package.
Result<std::size_t> FileReader::read(std::span<std::uint8_t> out) {
  for (;;) {
    const ssize_t n = ::read(fd_, out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(invalid_archive());
  }
}

Result<std::uint64_t> file_length(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(filesystem_error());
  return static_cast<std::uint64_t>(info.st_size);
}

Result<void> rewind(int fd) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return std::unexpected(filesystem_error());
  return {};
}

// Caps a read without reserving anything: with 10 bytes left, a request for 64 is granted 10. The
// caller charges what it actually read afterwards.
std::uint64_t ReadBudget::grant(std::uint64_t wanted) const { return std::min(wanted, remaining_->load()); }

// A failed exchange reloads current, so both the unlimited test and the subtraction are redone on
// the fresh value. The min stops the budget at zero instead of wrapping, and the unlimited value
// is never reduced.
void ReadBudget::charge(std::uint64_t used) const {
  std::uint64_t current = remaining_->load();
  while (current != sevenz::unlimited_budget &&
         !remaining_->compare_exchange_weak(current, current - std::min(current, used))) {
  }
}

sevenz::IoResult<std::size_t> BudgetReader::read(std::span<std::uint8_t> out) {
  // Tested before the budget, so an empty request succeeds even when nothing is left. A non-empty
  // request on a spent budget is an error, not an end of file.
  if (out.empty()) return 0;
  const std::uint64_t allowed = budget_.grant(out.size());
  if (allowed == 0) return std::unexpected(sevenz::budget_exceeded());
  for (;;) {
    // Reads at position_ and leaves the descriptor's own offset alone. Only the bytes returned are
    // charged, so a short read near the end of the file costs no more than it delivered.
    const ssize_t n = ::pread(fd_, out.data(), allowed, static_cast<off_t>(position_));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(sevenz::IoError{sevenz::IoErrorKind::Other, "read failed", "", false});
    budget_.charge(static_cast<std::uint64_t>(n));
    position_ += static_cast<std::uint64_t>(n);
    return static_cast<std::size_t>(n);
  }
}

// Only records the position, after making sure the later cast to the signed off_t cannot turn
// negative. A position past the end is accepted, and the next read there returns zero bytes.
sevenz::IoResult<void> BudgetReader::seek(std::uint64_t position) {
  if (position > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return std::unexpected(sevenz::IoError{sevenz::IoErrorKind::InvalidInput, "seek out of range", "", false});
  }
  position_ = position;
  return {};
}

sevenz::IoResult<std::uint64_t> BudgetReader::size() {
  auto length = file_length(fd_);
  if (!length) return std::unexpected(sevenz::IoError{sevenz::IoErrorKind::Other, "stat failed", "", false});
  return *length;
}

Result<std::string> from_code_page_437(std::string_view name) {
  if (std::ranges::all_of(name, [](char c) { return (c & 0x80) == 0; })) return std::string(name);
  // Pure ASCII was returned unchanged above. A code page 437 character takes at most three bytes
  // in UTF-8, so this room suffices; filling it completely leaves no terminator, which ICU reports
  // as a warning and not as a failure.
  std::string converted(name.size() * 3, '\0');
  UErrorCode status = U_ZERO_ERROR;
  const auto length = ucnv_convert("UTF-8", "IBM437", converted.data(), static_cast<std::int32_t>(converted.size()),
                                   name.data(), static_cast<std::int32_t>(name.size()), &status);
  if (U_FAILURE(status)) return std::unexpected(invalid_archive());
  converted.resize(static_cast<std::size_t>(length));
  return converted;
}

Result<std::string> read_link_target(EntryReader& data) {
  std::string target;
  // The extra byte keeps an overlong target distinguishable: it comes back as max_link_size + 1
  // bytes instead of being cut to a length that looks acceptable.
  std::uint8_t buffer[max_link_size + 1];
  std::span<std::uint8_t> room(buffer);
  while (!room.empty()) {
    auto n = data.read(room);
    if (!n) return std::unexpected(invalid_archive());
    if (*n == 0) break;
    target.append(reinterpret_cast<const char*>(room.data()), *n);
    room = room.subspan(*n);
  }
  return target;
}

// The target stored in the archive must equal the declared one byte for byte, and must itself be a
// valid relative path. Without a link map, no link is accepted.
Result<void> check_link_target(const LinkMap* links, const std::string& name, std::string_view target) {
  if (links == nullptr) return std::unexpected(invalid_archive());
  auto declared = links->find(name);
  if (declared == links->end() || declared->second != target) return std::unexpected(invalid_archive());
  return install::validate_relative_path(target);
}

Result<void> create_links(ExtractionContext& context, const LinkMap& links) {
  // Only an empty map succeeds. For any other, a bad path, a cancellation or a folder failure is
  // reported ahead of the unsupported-package error.
  if (links.empty()) return {};
  const auto& [link, target] = *links.begin();
  if (auto valid = install::validate_relative_path(link); !valid) return valid;
  if (auto valid = install::validate_relative_path(target); !valid) return valid;
  if (auto running = context.control().ensure_running(); !running) return running;
  if (const auto slash = link.rfind('/'); slash != std::string::npos) {
    if (auto made = context.create_folder(std::string_view(link).substr(0, slash)); !made) {
      return std::unexpected(made.error());
    }
  }
  // Creating links is not part of this system: a package that needs one cannot be installed.
  return std::unexpected(unsupported_archive());
}

// Turns "bin\tool.exe" into "bin/tool.exe". register_entry splits on '/' alone, so a name left
// with backslashes would be registered without its parent folders.
std::string normalize_entry_name(std::string_view name) {
  std::string normalized(name);
  std::replace(normalized.begin(), normalized.end(), '\\', '/');
  return normalized;
}

// Consumes the reader to its end and returns how many zero bytes it held. The total is limited
// before the bytes are inspected, so endless padding cannot keep the loop running.
Result<std::uint64_t> check_trailing_zeros(const ExtractionContext& context, EntryReader& reader) {
  std::vector<std::uint8_t> buffer(chunk_size);
  std::uint64_t total = 0;
  for (;;) {
    if (auto running = context.control().ensure_running(); !running) return std::unexpected(running.error());
    auto n = reader.read(buffer);
    if (!n) return std::unexpected(invalid_archive());
    if (*n == 0) return total;
    total += *n;
    if (total > header_read_budget) return std::unexpected(limit_exceeded());
    for (std::size_t i = 0; i < *n; ++i) {
      if (buffer[i] != 0) return std::unexpected(invalid_archive());
    }
  }
}

namespace {

Result<void> extract_raw(ExtractionContext& context, int fd, std::string_view name) {
  if (auto registered = context.register_entry(name, false); !registered) return registered;
  auto length = file_length(fd);
  // The length measured here becomes the declared size, so a file that shrinks or grows while
  // being copied fails the entry instead of being recorded with a size that does not match.
  if (!length) return std::unexpected(length.error());
  FileReader reader(fd);
  return write_entry(context, name, *length, reader);
}

Result<void> extract_opened(ExtractionContext& context, const managed_path::OpenFile& file, ArchiveFormat format,
                            std::string_view raw_entry_name, const LinkMap* links) {
  switch (format) {
    case ArchiveFormat::raw:
      return extract_raw(context, file.fd(), raw_entry_name);
    case ArchiveFormat::zip:
      return extract_zip(context, file.fd(), links);
    case ArchiveFormat::sevenZip:
      return extract_7z(context, file.fd(), links);
    case ArchiveFormat::rar:
      return extract_rar(context, file.fd());
  }
  return std::unexpected(unsupported_archive());
}

}  // namespace

Result<void> extract_archive(ExtractionContext& context, const std::filesystem::path& archive_path,
                             ArchiveFormat format, std::string_view raw_entry_name, const LinkMap* links) {
  if (auto running = context.control().ensure_running(); !running) return running;
  auto file = managed_path::open_regular_file(archive_path, false);
  if (!file) return std::unexpected(file.error());
  return extract_archive(context, *file, format, raw_entry_name, links);
}

Result<void> extract_archive(ExtractionContext& context, const managed_path::OpenFile& archive, ArchiveFormat format,
                             std::string_view raw_entry_name, const LinkMap* links) {
  if (auto running = context.control().ensure_running(); !running) return running;
  if (auto start = rewind(archive.fd()); !start) return start;
  // Must exist before extraction begins, so that finished files can be handed to it. Its finish
  // receives the extraction's result and settles the pending flushes before this function returns.
  FileFlusher flusher(context);
  return flusher.finish(extract_opened(context, archive, format, raw_entry_name, links));
}

}  // namespace archive
}  // namespace launcher
