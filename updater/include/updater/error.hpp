#pragma once
// The updater's one error type. Its texts are English diagnostics: the application maps each kind to
// a code and message of its own before anything reaches the user.
#include <cstdint>
#include <expected>
#include <string>
#include <system_error>
#include <vector>

namespace updater {

// The order is fixed: callers and the display table rely on it.
enum class ErrorKind : std::uint8_t {
  NoEndpoints,
  Io,
  VersionParse,
  Json,
  NoRelease,
  UnsupportedArchitecture,
  UnsupportedOs,
  NoExtractPath,
  UrlParse,
  HttpClient,
  PlatformNotFound,
  PlatformsNotFound,
  TransferFailed,
  ResponseTooLarge,
  SignatureCheck,
  Base64Decode,
  SignatureText,
  ZipArchive,
  TempDirMountPoint,
  InstallerNotInArchive,
  TempDirCreate,
  AuthenticationFailed,
  DebInstallFailed,
  PackageInstallFailed,
  InvalidInstallerFormat,
  HttpBuild,
  InvalidHeaderValue,
  InvalidHeaderName,
  DateFormat,
  InsecureEndpoint,
  SignedVersionMismatch,
  SignedVersionMissing,
  Shell,
};

inline constexpr std::size_t error_kind_count = static_cast<std::size_t>(ErrorKind::Shell) + 1;

class UpdaterError {
 public:
  // A kind that carries nothing.
  explicit UpdaterError(ErrorKind kind);

  // A wrapping kind (Io, VersionParse, Json, UrlParse, HttpClient, SignatureCheck, Base64Decode,
  // ZipArchive, HttpBuild, Shell) holding the text of the error it wraps.
  static UpdaterError wrap(ErrorKind kind, std::string cause);
  static UpdaterError io(const std::error_code& error);
  static UpdaterError platform_not_found(std::string key);
  static UpdaterError platforms_not_found(const std::vector<std::string>& keys);
  static UpdaterError transfer_failed(std::string message);
  static UpdaterError response_too_large(std::uint64_t limit);
  static UpdaterError signature_text(std::string base64);
  static UpdaterError signed_version_mismatch(std::string signed_version, std::string announced);

  ErrorKind kind() const { return kind_; }
  // The wrapped error's text, for diagnosis; empty for kinds that wrap nothing.
  std::string wrapped() const;
  std::string display() const;
  // The display text as a JSON string.
  std::string to_json() const;

  static bool is_wrapping(ErrorKind kind);
  // SignatureCheck, Base64Decode, SignatureText, SignedVersionMismatch, SignedVersionMissing.
  bool is_signature_failure() const;

  friend bool operator==(const UpdaterError&, const UpdaterError&) = default;

 private:
  UpdaterError(ErrorKind kind, std::vector<std::string> parts);

  ErrorKind kind_;
  std::vector<std::string> parts_;  // the texts the display template takes, in order
};

template <class T>
using Outcome = std::expected<T, UpdaterError>;

inline std::unexpected<UpdaterError> failure(UpdaterError error) { return std::unexpected(std::move(error)); }

}  // namespace updater
