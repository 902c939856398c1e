/*
 * Builds the library's error values and renders them as text. The factories start from of(), which
 * sets the kind alone, and then fill in the field that goes with it, such as the I/O error or the
 * tag byte that was found. to_string() chooses what to print from the kind, so a field filled in
 * under another kind stays invisible. Free text goes through quoted(), which keeps line breaks and
 * quotes inside a message from breaking up the output.
 */
#include "sevenz/error.hpp"

#include <array>
#include <cstdio>

namespace sevenz {
namespace {

// Indexed by the numeric value of Archive7zErrorKind: the names must keep the enum's order, and a
// kind added there needs an entry here, or the lookup in to_string() runs past the array.
constexpr std::array<const char*, 19> kind_names = {
    "BadSignature",
    "UnsupportedVersion",
    "ChecksumVerificationFailed",
    "NextHeaderCrcMismatch",
    "Io",
    "FileOpen",
    "Other",
    "BadTerminatedStreamsInfo",
    "BadTerminatedUnpackInfo",
    "BadTerminatedPackInfo",
    "BadTerminatedSubStreamsInfo",
    "BadTerminatedHeader",
    "ExternalUnsupported",
    "UnsupportedCompressionMethod",
    "MaxMemLimited",
    "PasswordRequired",
    "Unsupported",
    "MaybeBadPassword",
    "FileNotFound",
};

// Bound to the order of IoErrorKind in the same way.
constexpr std::array<const char*, 4> io_kind_names = {"UnexpectedEof", "InvalidInput", "InvalidData", "Other"};

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buffer[12];
          std::snprintf(buffer, sizeof buffer, "\\u{%x}", c);
          out += buffer;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string byte_list(const std::vector<std::uint8_t>& bytes) {
  std::string out = "[";
  // Decimal values: the bytes 0x37 and 0x7A give "[55, 122]", and an empty vector gives "[]".
  for (std::size_t i = 0; i < bytes.size(); ++i) out += (i ? ", " : "") + std::to_string(bytes[i]);
  return out + "]";
}

}  // namespace

Archive7zError Archive7zError::of(Archive7zErrorKind kind) {
  Archive7zError error;
  error.kind = kind;
  return error;
}

Archive7zError Archive7zError::other(std::string text) {
  Archive7zError error = of(Archive7zErrorKind::Other);
  error.text = std::move(text);
  return error;
}

Archive7zError Archive7zError::from_io(IoError io) {
  Archive7zError error = of(Archive7zErrorKind::Io);
  error.io = std::move(io);
  return error;
}

Archive7zError Archive7zError::terminated(Archive7zErrorKind kind, std::uint8_t found) {
  Archive7zError error = of(kind);
  error.found = found;
  return error;
}

IoError unexpected_eof() { return {IoErrorKind::UnexpectedEof, "unexpected end of input", {}, false}; }

std::string to_string(const IoError& error) {
  std::string out = std::string("IoError { kind: ") + io_kind_names[static_cast<std::size_t>(error.kind)] +
                    ", message: " + quoted(error.message);
  if (!error.cause_code.empty()) out += ", cause: " + quoted(error.cause_code);
  if (error.checksum_failed) out += ", cause: ChecksumVerificationFailed";
  return out + " }";
}

std::string to_string(const Archive7zError& error) {
  using K = Archive7zErrorKind;
  const std::string name = kind_names[static_cast<std::size_t>(error.kind)];
  switch (error.kind) {
    case K::BadSignature:
      return name + "(" + byte_list(error.signature) + ")";
    case K::UnsupportedVersion:
      return name + " { major: " + std::to_string(error.major) + ", minor: " + std::to_string(error.minor) + " }";
    case K::Io:
      // The second part is a fixed empty string; FileOpen below prints error.text in that place.
      return name + "(" + to_string(error.io) + ", \"\")";
    case K::FileOpen:
      return name + "(" + to_string(error.io) + ", " + quoted(error.text) + ")";
    case K::MaybeBadPassword:
      return name + "(" + to_string(error.io) + ")";
    case K::Other:
    case K::UnsupportedCompressionMethod:
    case K::Unsupported:
      return name + "(" + quoted(error.text) + ")";
    case K::BadTerminatedStreamsInfo:
    case K::BadTerminatedPackInfo:
    case K::BadTerminatedHeader:
      return name + "(" + std::to_string(error.found) + ")";
    case K::MaxMemLimited:
      return name + " { max_kb: " + std::to_string(error.max_kb) + ", actaul_kb: " + std::to_string(error.actaul_kb) +
             " }";
    // These kinds print as the bare name, with none of the fields shown.
    default:
      return name;
  }
}

}  // namespace sevenz
