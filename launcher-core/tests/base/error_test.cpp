#include "base/error.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <system_error>

#include "base/json.hpp"

namespace launcher {
namespace {

Result<int> half(int n) {
  if (n % 2 != 0) return fail("ODD", "Número ímpar.");
  return n / 2;
}

TEST(LauncherError, ResultCarriesValueOrError) {
  EXPECT_EQ(half(4).value(), 2);
  EXPECT_EQ(half(3).error(), (LauncherError{"ODD", "Número ímpar."}));
}

TEST(LauncherError, VocabularyIsDistinctAndSorted) {
  const std::set<std::string_view> distinct(codes::all.begin(), codes::all.end());
  EXPECT_EQ(distinct.size(), codes::all.size());
  EXPECT_TRUE(std::is_sorted(codes::all.begin(), codes::all.end()));
  EXPECT_EQ(std::string_view{codes::GAME_RUNNING}, "GAME_RUNNING");
}

TEST(LauncherError, ConversionsKeepNothingOfTheFailure) {
  const LauncherError database{codes::DATABASE_ERROR,
                               "Não foi possível acessar a biblioteca local. Verifique espaço e permissões e "
                               "tente novamente."};
  const LauncherError files{codes::FILESYSTEM_ERROR,
                            "Não foi possível acessar os arquivos locais. Verifique espaço e permissões."};
  const LauncherError data{codes::INVALID_DATA, "Os dados do catálogo não têm o formato esperado."};
  EXPECT_EQ(LauncherError::from_sqlite_error(5), database);
  EXPECT_EQ(LauncherError::from_io_error(std::make_error_code(std::errc::no_such_file_or_directory)), files);
  EXPECT_EQ(LauncherError::from_io_error(LauncherError{"ARCHIVE_LIMIT_EXCEEDED", "x"}), files);
  EXPECT_EQ(json::read<LauncherError>("{").error(), data);
}

TEST(LauncherError, DisplayAndDebugTexts) {
  const LauncherError e{codes::INVALID_DATA, "Dados inválidos."};
  EXPECT_EQ(e.display(), "INVALID_DATA: Dados inválidos.");
  EXPECT_EQ((LauncherError{"A\"\\", "é\t\n\r" + std::string(1, '\0') + "\x01\x7f\xc2\x85"}).fmt_debug(),
            R"(LauncherError { code: "A\"\\", message: "é\t\n\r\0\u{1}\u{7f}\u{85}" })");
}

TEST(LauncherError, JsonFormIsWrittenByteForByte) {
  EXPECT_EQ(json::write(LauncherError{codes::GAME_RUNNING, "Este jogo já está em execução."}).value(),
            "{\"code\":\"GAME_RUNNING\",\"message\":\"Este jogo j\xc3\xa1 est\xc3\xa1 em execu\xc3\xa7\xc3\xa3o.\"}");
  for (const LauncherError& e : {LauncherError{"", ""}, LauncherError{"X", "linha\nquebra"}}) {
    EXPECT_EQ(json::read<LauncherError>(json::write(e).value()).value(), e);
  }
}

TEST(LauncherError, JsonFormIsRead) {
  const LauncherError expected{"C", "m"};
  struct Case {
    std::string_view text;
    bool reads;
  };
  for (const Case c : std::initializer_list<Case>{
           {R"({"code":"C","message":"m"})", true},
           {R"({"message":"m","code":"C"})", true},
           {R"({"code":"C","extra":{"a":[1,{}]},"message":"m"})", true},
           {R"(["C","m"])", true},
           {R"(["C"])", false},
           {R"(["C","m","x"])", false},
           {R"({"code":"C"})", false},
           {R"({"code":"C","code":"C","message":"m"})", false},
           {R"({"code":1,"message":"m"})", false},
           {"null", false},
           {R"("C")", false},
       }) {
    const auto result = json::read<LauncherError>(c.text);
    EXPECT_EQ(result.has_value(), c.reads) << c.text;
    if (result) {
      EXPECT_EQ(*result, expected) << c.text;
    }
  }
  // An optional error: null reads as none; a required one refuses null.
  EXPECT_EQ(json::read<std::optional<LauncherError>>("null").value(), std::nullopt);
  EXPECT_FALSE(json::read<LauncherError>("null").has_value());
}

}  // namespace
}  // namespace launcher
