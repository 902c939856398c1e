#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace sevenz {

enum class IoErrorKind { UnexpectedEof, InvalidInput, InvalidData, Other };

// An I/O failure of a source, a decoder or a callback. `cause_code` names an error carried from outside the
// reader (the extractor's byte budget sets "ARCHIVE_LIMIT_EXCEEDED"); `checksum_failed` marks an entry or block
// whose CRC did not match.
struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;
  std::string cause_code;
  bool checksum_failed = false;
};

template <typename T>
using IoResult = std::expected<T, IoError>;

enum class Archive7zErrorKind {
  BadSignature,
  UnsupportedVersion,
  ChecksumVerificationFailed,
  NextHeaderCrcMismatch,
  Io,
  FileOpen,
  Other,
  BadTerminatedStreamsInfo,
  BadTerminatedUnpackInfo,
  BadTerminatedPackInfo,
  BadTerminatedSubStreamsInfo,
  BadTerminatedHeader,
  ExternalUnsupported,
  UnsupportedCompressionMethod,
  MaxMemLimited,
  PasswordRequired,
  Unsupported,
  MaybeBadPassword,
  FileNotFound,
};

// The reader's one error type. Only the fields of the kind at hand are meaningful.
struct Archive7zError {
  Archive7zErrorKind kind = Archive7zErrorKind::Other;
  std::vector<std::uint8_t> signature;  // BadSignature
  std::uint8_t major = 0;               // UnsupportedVersion
  std::uint8_t minor = 0;
  std::uint8_t found = 0;    // BadTerminatedStreamsInfo, BadTerminatedPackInfo, BadTerminatedHeader
  std::uint64_t max_kb = 0;  // MaxMemLimited
  std::uint64_t actaul_kb = 0;
  std::string text;  // Other, UnsupportedCompressionMethod, Unsupported; the path of FileOpen
  IoError io;        // Io, FileOpen, MaybeBadPassword

  static Archive7zError of(Archive7zErrorKind kind);
  static Archive7zError other(std::string text);
  static Archive7zError from_io(IoError io);
  static Archive7zError terminated(Archive7zErrorKind kind, std::uint8_t found);
};

template <typename T>
using Result = std::expected<T, Archive7zError>;

// The structural debug form: `Other("text")`, `MaxMemLimited { max_kb: 1, actaul_kb: 2 }`, ...
std::string to_string(const Archive7zError& error);
std::string to_string(const IoError& error);

IoError unexpected_eof();

}  // namespace sevenz
