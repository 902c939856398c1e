#pragma once
// What the module's own files and tests share; not part of its interface.
#include "emulators/packages/package_transfer.hpp"

namespace launcher::emulator_install {

// What one package is downloaded with. A new one is built for every package.
struct PackageTransfer {
  download_http::RetryPolicy retry;
  http::Client client;
  // Asked before the download and before every chunk; the unpacking hands it to the extraction.
  const SpaceProbe* space_probe = &install::available_space_probe;
  download_http::JitterSource jitter = &os::Uuid::random_v4;
};

// HTTPS only (redirects included, at most 5), 15 s to connect, 30 s without data ends a read, no limit
// on the whole download, no default header and no content decoding. `ca_file` replaces the system's
// certificates (tests); `extra_ca_file` is trusted beside them (a maintainer's test or mirror CA). A
// client that cannot be built is "PACKAGE_NETWORK".
Result<PackageTransfer> package_http_client(std::optional<std::filesystem::path> ca_file = std::nullopt,
                                            std::optional<std::filesystem::path> extra_ca_file = std::nullopt);

// The partial file's bookkeeping: `digest` covers exactly the first `offset` bytes of the file.
struct PackageArchiveState {
  std::optional<std::string> validator;  // from the last 200 answer, sent back in If-Range
  std::uint64_t offset = 0;
  Sha256 digest;
};

// Downloads the package's archive into folder/"<sha256>.part" and returns that path once its size and
// digest match the list. On every failure the partial file is gone (or was never created).
Result<std::filesystem::path> transfer_package_archive(const EmulatorPackage& package,
                                                       const std::filesystem::path& folder,
                                                       const download::JobControl& control,
                                                       const PackageTransfer& transfer);

// Why a transfer failed: the program's error, and the cause in a maintainer's words ("HTTP 404", "no
// declared length", "the certificate was not trusted (…)"); no cause where the error's code says it all
// (the disk, the files, a cancel).
struct FailedTransfer {
  LauncherError error;
  std::string cause;
};

// The same rules for an archive whose size and digest are still to be learned (a maintainer reviewing a
// release): the size is the length the origin declares for the whole file, at most `size_limit`, and the
// digest is not compared. A certificate the client does not trust ends it at once: another attempt
// meets the same certificate. Downloads into folder/name, a file name that must not exist yet.
std::expected<std::filesystem::path, FailedTransfer> transfer_unreviewed_archive(
    std::string_view url, const std::filesystem::path& folder, std::string_view name, std::uint64_t size_limit,
    const download::JobControl& control, const PackageTransfer& transfer);

// Empties the file and starts the bookkeeping over; the validator stays.
Result<void> restart_package_file(const managed_path::OpenFile& file, PackageArchiveState& state);

// The control changed before the client delivered; it wins even when data were ready.
struct ControlChanged {};
using SendOutcome = std::variant<http::Response, http::Failure, ControlChanged>;
using ChunkOutcome = std::variant<std::string_view, http::Failure, ControlChanged>;  // empty view: the end

SendOutcome send_or_cancel(const download::JobControl& control, const http::Client& client,
                           const http::Request& request);
ChunkOutcome next_chunk_or_cancel(const download::JobControl& control, http::Response& response);

LauncherError package_network_error();
// Building the request and a refused redirect are final; every other client failure may be retried.
download_http::TransferFailure package_network_error_from(const http::Failure& failure, std::uint64_t offset);
LauncherError package_response_error();
LauncherError package_http_error(int status);
LauncherError package_checksum_error();

}  // namespace launcher::emulator_install
