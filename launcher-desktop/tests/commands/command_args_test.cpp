/*
 * Checks how CommandArgs reads a command's JSON arguments: each take names a key and a type and
 * gives the value or a refusal. Bad input is not reported on construction but by the take that
 * meets it, so one bad argument need not spoil the others.
 */
#include "commands/command_args.hpp"

#include <gtest/gtest.h>

#include "base/records/catalog.hpp"

namespace launcher::commands {
namespace {

TEST(CommandArgs, IntegersInRangeOnly) {
  struct Case {
    const char* args;
    bool taken;
  };
  // 255 is the largest std::uint8_t. 2.0 and 1e2 are refused although they are whole numbers: only
  // plain integer notation counts.
  for (const auto& c :
       {Case{R"({"value":255})", true}, Case{R"({"value":256})", false}, Case{R"({"value":-1})", false},
        Case{R"({"value":2.0})", false}, Case{R"({"value":1e2})", false}, Case{R"({"value":"2"})", false}}) {
    EXPECT_EQ(CommandArgs("download_concurrency_set", c.args).take<std::uint8_t>("value").has_value(), c.taken)
        << c.args;
  }
  // The largest 64-bit value must come through exactly, which a double could not hold; one more is
  // refused.
  EXPECT_EQ(CommandArgs("download_move", R"({"index":18446744073709551615})").take<std::uint64_t>("index"),
            18446744073709551615ULL);
  EXPECT_FALSE(CommandArgs("download_move", R"({"index":18446744073709551616})").take<std::uint64_t>("index"));
}

TEST(CommandArgs, RefusalTexts) {
  const CommandArgs args("favorite_set", R"({"id":"g1","other":[1,{"x":1,"x":2}],"favorite":null})");
  EXPECT_EQ(args.take<std::string>("id"), "g1");
  EXPECT_TRUE(args.take<bool>("favorite").error().starts_with("invalid args `favorite` for command `favorite_set`: "));
  EXPECT_EQ(args.take<bool>("missing").error(),
            "invalid args `missing` for command `favorite_set`: command favorite_set missing required key missing");
  // A missing optional key is a success without a value.
  EXPECT_EQ(args.take_optional<std::string>("sources").value(), std::nullopt);
  EXPECT_FALSE(args.take<std::string>("other"));  // its repeat is refused only because it is taken
  // A repeated key is refused when it is the one taken.
  EXPECT_FALSE(CommandArgs("catalog_game", R"({"id":"a","id":"b"})").take<std::string>("id"));
  EXPECT_FALSE(CommandArgs("catalog_game", "[1]").take<std::string>("id"));
}

TEST(CommandArgs, RecordFormsOfTheReaders) {
  // The query's array form, and an undeclared field refused.
  EXPECT_TRUE(CommandArgs("catalog_query", R"({"query":[null,null,null,null,null,null,null,null,1,20]})")
                  .take<CatalogQuery>("query"));
  EXPECT_FALSE(
      CommandArgs("catalog_query", R"({"query":{"page":1,"pageSize":20,"extra":1}})").take<CatalogQuery>("query"));
  // Deep nesting ends in an ordinary refusal.
  EXPECT_FALSE(CommandArgs("catalog_query", std::string(200, '[') + std::string(200, ']')).take<int>("x"));
}

}  // namespace
}  // namespace launcher::commands
