#include "base/install_path.hpp"

#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <array>
#include <string_view>

#include "base/utf8.hpp"

namespace launcher::install {
namespace {

constexpr int32_t kMaxPathUtf16Units = 1024;
constexpr std::size_t kMaxComponentBytes = 255;

// Every character Windows refuses in a name is ASCII, so the UTF-8 bytes can be tested directly: the
// bytes of a multi-byte sequence are all 0x80 or above.
bool has_forbidden_character(std::string_view path) {
  for (const unsigned char c : path) {
    if (c < 0x20 || c == 0x7f || std::string_view("\\<>:\"|?*").find(static_cast<char>(c)) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// UTF-16 form of `text`, refused when it is not valid UTF-8 or longer than `Capacity` units.
template <int32_t Capacity>
struct Utf16 {
  std::array<UChar, Capacity> units;
  int32_t length = 0;

  bool assign(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8(units.data(), Capacity, &length, text.data(), static_cast<int32_t>(text.size()), &status);
    return U_SUCCESS(status);
  }
};

bool is_nfc(const Utf16<kMaxPathUtf16Units>& text) {
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* nfc = unorm2_getNFCInstance(&status);
  if (U_FAILURE(status)) return false;
  const UBool normalized = unorm2_isNormalized(nfc, text.units.data(), text.length, &status);
  return U_SUCCESS(status) && normalized;
}

bool equals(const UChar* units, std::u16string_view expected) {
  return std::u16string_view(units, expected.size()) == expected;
}

// Windows treats these names as devices whatever extension follows them, in any letter case.
bool is_reserved_device_name(std::string_view component) {
  Utf16<kMaxComponentBytes> stem;
  if (!stem.assign(component.substr(0, component.find('.')))) return true;
  // The longest reserved name has four characters; an upper-case form that does not fit is not one.
  std::array<UChar, 4> upper{};
  UErrorCode status = U_ZERO_ERROR;
  const int32_t length = u_strToUpper(upper.data(), upper.size(), stem.units.data(), stem.length, "", &status);
  if (U_FAILURE(status)) return false;
  if (length == 3) {
    for (const std::u16string_view name : {u"CON", u"PRN", u"AUX", u"NUL"}) {
      if (equals(upper.data(), name)) return true;
    }
    return false;
  }
  if (length == 4 && (equals(upper.data(), u"COM") || equals(upper.data(), u"LPT"))) {
    const UChar digit = upper[3];
    return (digit >= u'1' && digit <= u'9') || digit == u'¹' || digit == u'²' || digit == u'³';
  }
  return false;
}

bool is_valid_component(std::string_view component) {
  if (component.empty() || component == "." || component == "..") return false;
  if (component.size() > kMaxComponentBytes) return false;
  if (component.back() == '.' || component.back() == ' ') return false;
  return !is_reserved_device_name(component);
}

}  // namespace

Result<void> validate_relative_path(std::string_view path) {
  const auto invalid = [] {
    return fail(codes::INVALID_INSTALLATION_PATH, "O pacote contém um caminho de arquivo inválido.");
  };
  // No character takes more than 3 UTF-8 bytes per UTF-16 unit, so a longer text is over the limit;
  // refusing it here also keeps its length within what the Unicode library accepts.
  if (path.empty() || path.size() > 3 * kMaxPathUtf16Units) return invalid();
  Utf16<kMaxPathUtf16Units> text;
  if (!text.assign(path) || !is_nfc(text) || has_forbidden_character(path)) return invalid();
  std::size_t start = 0;
  while (true) {
    const std::size_t end = path.find('/', start);
    if (!is_valid_component(path.substr(start, end - start))) return invalid();
    if (end == std::string_view::npos) return {};
    start = end + 1;
  }
}

std::string file_extension(std::string_view path) {
  const std::string_view name = path.substr(path.rfind('/') + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string extension(name.substr(dot + 1));
  if (!valid_utf8(extension)) return {};
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return extension;
}

}  // namespace launcher::install
