/*
 * Builds the three fixed records behind the `from_*_error` conversions and renders a record as
 * text. The plain form just joins code and message, the diagnostic form passes both through
 * `append_quoted`, and streaming a record reuses the diagnostic form. The JSON form goes through
 * the shared writer and has a fallback, because that writer can refuse a text.
 */
#include "base/error.hpp"

#include "base/json.hpp"

#include <cstdio>
#include <ostream>

namespace launcher {

LauncherError LauncherError::database_error() {
  return {codes::DATABASE_ERROR,
          "Não foi possível acessar a biblioteca local. Verifique espaço e permissões e tente novamente."};
}

LauncherError LauncherError::filesystem_error() {
  return {codes::FILESYSTEM_ERROR, "Não foi possível acessar os arquivos locais. Verifique espaço e permissões."};
}

LauncherError LauncherError::invalid_data() {
  return {codes::INVALID_DATA, "Os dados do catálogo não têm o formato esperado."};
}

std::string LauncherError::display() const { return code + ": " + message; }

std::string LauncherError::to_value() const {
  // Writing fails when the code or the message is not valid UTF-8, which `json::Writer::string`
  // refuses.
  auto object = json::write(*this);
  if (object) return *std::move(object);
  json::Writer text;
  text.string(object.error().message);
  return text.take();
}

namespace {

void append_code_point(std::string& out, unsigned char c) {
  char buffer[16];
  const int n = std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(c));
  out.append(buffer, static_cast<std::size_t>(n));
}

// Quotes a text for diagnostics: only quotes, backslashes and control characters are escaped, so
// accented letters stay readable.
void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, because with a signed `char` the bytes of accented letters would be negative and
    // pass the `< 0x20` test.
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          append_code_point(out, c);
        } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0 &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80) {
          // U+0080..U+009F, the second block of control characters.
          append_code_point(out, static_cast<unsigned char>(text[++i]));
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

}  // namespace

std::string LauncherError::fmt_debug() const {
  std::string out = "LauncherError { code: ";
  append_quoted(out, code);
  out += ", message: ";
  append_quoted(out, message);
  out += " }";
  return out;
}

std::ostream& operator<<(std::ostream& out, const LauncherError& error) { return out << error.fmt_debug(); }

}  // namespace launcher
