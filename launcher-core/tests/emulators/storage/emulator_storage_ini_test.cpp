/*
 * Tests the INI reader and the updater built on the same rules. Text goes through read_ini_text
 * into ini_values, which normalizes names by key style and yields a sorted map; update_ini_text
 * replaces values where the reader finds them and appends the missing ones. Names that become
 * equal after normalization are refused in both directions. The helpers pairs and updated flatten
 * results and errors into strings, so that each table row needs just one comparison.
 */
#include "emulators/storage/emulator_storage_ini.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulator_test_support.hpp"
#include "emulators/storage/emulator_storage_ini_internal.hpp"

namespace launcher::emulator_storage {
namespace {

using emulator_test::code_of;
// Plain and qtCaseFolded turn names into lower case, while qtCaseSensitive keeps them as written.
// The two Qt styles also split names at slashes and backslashes and treat General as the unnamed
// group.
constexpr auto plain = IniKeyStyle::plain;
constexpr auto sensitive = IniKeyStyle::qtCaseSensitive;
constexpr auto folded = IniKeyStyle::qtCaseFolded;

// "group/key=value" per pair, in map order; or the error code.
std::vector<std::string> pairs(std::string_view text, IniKeyStyle style = plain) {
  // Either step can refuse the text, and both failures come back as a list holding only the error
  // code.
  const auto ini = read_ini_text(text);
  if (!ini) return {ini.error().code};
  const auto values = ini_values(*ini, style);
  if (!values) return {values.error().code};
  std::vector<std::string> out;
  for (const auto& [pair, value] : *values) out.push_back(pair.first + "/" + pair.second + "=" + value);
  return out;
}

using Pairs = std::vector<std::string>;
const Pairs refused = {codes::EMULATOR_CONFIG};

TEST(IniReaderTest, ReadsTheDialect) {
  // A comment needs its marker in the first column: "  ;k=v" is a key named ";k". A line without a
  // separator runs on into the next, so "long" and "key=v" form one key containing a line feed,
  // and it is refused if no separator ever follows. A backslash at the line end joins lines
  // without a trace. Values stay raw, with quotes and trailing remarks. A group may be repeated, a
  // key within it may not. Rows list pairs in map order, so "#j" precedes ";k".
  const std::vector<std::pair<std::string, Pairs>> cases = {
      {"a=1\n[S]\nb = two words \n", {"/a=1", "s/b=two words"}},
      {"\xEF\xBB\xBF\xEF\xBB\xBF;c\n#c\nk=v", {"/k=v"}},
      {"  [Sec]  k=v\n", {"sec/k=v"}},
      {"[S] \t\r\n x: y\r\n", {"s/x=y"}},
      {"  ;k=v\n  #j=w\n", {"/#j=w", "/;k=v"}},
      {"long\nkey=v\n", {"/long\nkey=v"}},
      {"ke\\\ny=va\\\nlue\n", {"/key=value"}},
      {"[Se\\\nc]\nk=v", {"sec/k=v"}},
      {"k=\"q\" ; not a comment # nor this\n", {"/k=\"q\" ; not a comment # nor this"}},
      {"k=a\\b\\\"c\n", {"/k=a\\b\\\"c"}},
      {"k=\n", {"/k="}},
      {"\n\n   \n", {}},
      {"[Data%20Storage]\nK=v\n", {"data storage/k=v"}},
      {"[S]\n[S]\nk=1\n", {"s/k=1"}},
      {"[S]\nk=1\n[S]\nk=2\n", refused},
      {"k=1\nK=2\n", refused},
      {"[S", refused},
      {"[S] ;x\n", refused},
      {"=v\n", refused},
      {" : v\n", refused},
      {"key without separator\n", refused},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(pairs(text), expected);
  }
}

TEST(IniReaderTest, QtNamesAreUnescapedAndSplit) {
  // In "[a/b]" with "c/d" the first level becomes the group and the rest the key, joined by
  // backslashes: group "a", key "b\c\d". %U takes four hex digits and % alone takes two, so "%4"
  // is cut short, "%zz" has no digits and the lone surrogate D800 is no character; all three are
  // refused.
  const std::vector<std::tuple<std::string, IniKeyStyle, Pairs>> cases = {
      {"[UI]\nconfirmClose\\default=false\n", sensitive, {"UI/confirmClose\\default=false"}},
      {"[ui]\nCONFIRMCLOSE=1\n", folded, {"ui/confirmclose=1"}},
      {"[Data%20Storage]\nnand_directory=x\n", sensitive, {"Data Storage/nand_directory=x"}},
      {"UI\\confirmClose=1\n", sensitive, {"UI/confirmClose=1"}},
      {"[General]\nk=1\n", sensitive, {"/k=1"}},
      {"k=1\n[General]\nk=2\n", sensitive, refused},
      {"k=1\n[general]\nk=2\n", folded, refused},
      {"[%General]\nk=1\n", sensitive, {"General/k=1"}},
      {"[%U00e9t%C3]\nk=1\n", sensitive, {"\u00e9t\u00c3/k=1"}},
      {"[a%4]\nk=1\n", sensitive, refused},
      {"[a%UD800]\nk=1\n", sensitive, refused},
      {"[S]\nk%zz=1\n", sensitive, refused},
      {"[a/b]\nc/d=1\n", sensitive, {"a/b\\c\\d=1"}},
  };
  for (const auto& [text, style, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(pairs(text, style), expected);
  }
  // A wanted setting gets the same normalization as the names read from a file, so that the two
  // can be compared.
  EXPECT_EQ(normalize_ini_setting(sensitive, {"Data Storage", "use_custom_storage\\default", ""}).value(),
            (IniKey{"Data Storage", "use_custom_storage\\default"}));
  EXPECT_EQ(normalize_ini_setting(folded, {"Data Storage", "nand_directory", ""}).value(),
            (IniKey{"data storage", "nand_directory"}));
  // The backslash and the escaped slash both come out as a slash, the form in which levels are
  // then split.
  EXPECT_EQ(unescape_qt_key("a\\b%2Fc").value(), "a/b/c");
}

TEST(IniReaderTest, ValuesAndBooleansDecode) {
  const std::vector<std::tuple<std::string, bool, std::string>> values = {
      {"\"C:/a b\"", false, "C:/a b"},
      {"plain\\path", false, "plain\\path"},
      {"\"a,b\"", true, "a,b"},
      {"\"say \\\"hi\\\"\"", true, "say \"hi\""},
      {"a\\\\b", true, "a\\b"},
      {"\"", false, codes::EMULATOR_CONFIG},
      {"\"open", true, codes::EMULATOR_CONFIG},
      {"a\\nb", true, codes::EMULATOR_CONFIG},
      {"end\\", true, codes::EMULATOR_CONFIG},
      {"@Variant(x)", true, codes::EMULATOR_CONFIG},
      {"a,b", true, codes::EMULATOR_CONFIG},
      {"a,b", false, "a,b"},
  };
  for (const auto& [raw, qt, expected] : values) {
    SCOPED_TRACE(raw);
    const auto decoded = decode_ini_value(raw, qt);
    EXPECT_EQ(decoded ? *decoded : decoded.error().code, expected);
  }
  // An absent value means false, but a present empty one is an error. Quotes, outer spaces and
  // letter case are ignored, so " \"TRUE\" " is true.
  const std::vector<std::pair<std::optional<std::string>, std::string>> booleans = {
      {std::nullopt, "false"}, {"0", "false"},   {" \"TRUE\" ", "true"}, {"1", "true"},
      {"False", "false"},      {"yes", "error"}, {"", "error"},
  };
  for (const auto& [raw, expected] : booleans) {
    const auto parsed = parse_ini_bool(raw);
    EXPECT_EQ(parsed ? (*parsed ? "true" : "false") : "error", expected) << raw.value_or("(absent)");
  }
}

const std::vector<IniSetting> ui_settings = {{"UI", "confirmClose", "false"},
                                             {"UI", "confirmClose\\default", "false"},
                                             {"Data Storage", "nand_directory", "/data/nand/"}};

// An empty optional means that the text already holds all the settings and need not be written.
std::string updated(std::string_view text, IniKeyStyle style = folded,
                    const std::vector<IniSetting>& settings = ui_settings) {
  const auto result = update_ini_text(text, style, settings);
  if (!result) return result.error().code;
  return result->value_or("(unchanged)");
}

TEST(IniUpdateTest, ValuesAreReplacedWhereTheReaderFindsThem) {
  // Replacing keeps the user's spelling, separator, CR LF line ends and a missing final line
  // break. Text after a value, such as "; kept", belongs to the value and goes with it. Missing
  // keys are appended under a new header, even if their group already exists. When the old text
  // ends in a backslash, a space is added after it, or the appended line break would be read as a
  // continuation.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "[UI]\nconfirmClose=false\nconfirmClose\\default=false\n[Data%20Storage]\nnand_directory=/data/nand/\n"},
      {"[UI]\r\nconfirmClose=true\r\nconfirmClose\\default=true\r\n[Data%20Storage]\r\nnand_directory=x",
       "[UI]\r\nconfirmClose=false\r\nconfirmClose\\default=false\r\n[Data%20Storage]\r\nnand_directory=/data/nand/"},
      {"; mine\n[ui]\nCONFIRMCLOSE = true ; kept\nother=1",
       "; mine\n[ui]\nCONFIRMCLOSE = false\nother=1\n[UI]\nconfirmClose\\default=false\n[Data%20Storage]\n"
       "nand_directory=/data/nand/\n"},
      // The forms the reader accepts beyond "key=value" are updated in place too.
      {"[UI]\nconfirmClose: true\nconfirmClose\\default=\"false\"\n[Data Storage]\nnand_directory=/data/nand/\n",
       "[UI]\nconfirmClose: false\nconfirmClose\\default=false\n[Data Storage]\nnand_directory=/data/nand/\n"},
      {"[UI] confirmClose=true\n",
       "[UI] confirmClose=false\n[UI]\nconfirmClose\\default=false\n[Data%20Storage]\n"
       "nand_directory=/data/nand/\n"},
      {"[UI]\n  confirm\\\nClose = tr\\\nue  \nx=1\\",
       "[UI]\n  confirm\\\nClose = false  \nx=1\\ \n[UI]\n"
       "confirmClose\\default=false\n[Data%20Storage]\n"
       "nand_directory=/data/nand/\n"},
      {"[UI]\nconfirmClose=false\nconfirmClose\\default=false\n[Data%20Storage]\nnand_directory=/data/nand/\n",
       "(unchanged)"},
      {"[UI]\nconfirmClose=1\nconfirmClose=2\n", codes::EMULATOR_CONFIG},
      {"[UI", codes::EMULATOR_CONFIG},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(updated(text), expected);
  }
  // General is the unnamed group in a Qt file, and %General a group of that name.
  EXPECT_EQ(updated("k=1\n[General]\nk=2\n", sensitive, {{"UI", "a", "b"}}), codes::EMULATOR_CONFIG);
  // Only the k inside the group literally named General changes to 3; the k of the unnamed group
  // keeps its 1.
  EXPECT_EQ(updated("k=1\n[%General]\nk=2\n", sensitive, {{"General", "k", "3"}}), "k=1\n[%General]\nk=3\n");
}

TEST(IniUpdateTest, ASecondUpdateWritesNothing) {
  // Every input here must need a change, because the first result is fed back in as file text and
  // "(unchanged)" is no valid INI line.
  for (const std::string text : {"[UI]\nconfirmClose: true\n", "[UI] confirmClose=true\n", "x=1\\", ""}) {
    const std::string once = updated(text);
    EXPECT_EQ(updated(once), "(unchanged)") << text;
  }
}

}  // namespace
}  // namespace launcher::emulator_storage
