/*
 * Fixes which JSON the access records accept and what they write. An access answer is a variant
 * chosen by its "mode" member, or by the first item in the array form, and the private variant
 * carries a credential. Tables pair each text with whether reading must succeed, while separate
 * checks compare the values read and the exact text written.
 */
#include "base/records/access.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/record_cases.hpp"

namespace launcher {
namespace {

using record_cases::expect_reads;

const std::string credential_text =
    R"({"id":"c1","label":"Casa","createdAt":"2026-01-01T00:00:00Z","expiresAt":null,"revokedAt":null})";

TEST(AccessRecords, AccessAnswerReadsItsVariant) {
  const ApiAccess expected = ApiAccessPrivate{{"c1", "Casa", "2026-01-01T00:00:00Z", std::nullopt, std::nullopt}};
  EXPECT_EQ(json::read<ApiAccess>(R"({"credential":)" + credential_text + R"(,"mode":"private"})").value(), expected);
  EXPECT_EQ(json::read<ApiAccess>(R"(["private",)" + credential_text + "]").value(), expected);
  // The local variant skips members it does not know without checking their type, so a string
  // under "credential" does no harm here.
  EXPECT_EQ(json::read<ApiAccess>(R"({"mode":"local","credential":"ignored"})").value(), ApiAccess{ApiAccessLocal{}});
  // The two dates differ so that swapped positions would show: expiry is the fourth item and
  // revocation the fifth.
  const auto dated = json::read<AccessCredential>(R"(["c","l","t","2000-01-01T00:00:00Z","2001-01-01T00:00:00Z"])");
  ASSERT_TRUE(dated.has_value());
  EXPECT_EQ(dated->expires_at, "2000-01-01T00:00:00Z");
  EXPECT_EQ(dated->revoked_at, "2001-01-01T00:00:00Z");
}

TEST(AccessRecords, AccessAnswerEdgeCases) {
  const std::string label_500 = std::string(500, 'x');
  // Strictness depends on the variant: local ignores unknown members, private refuses them along
  // with a repeated credential. A repeated "mode" is refused even for local. Arrays need the exact
  // length, one item for local and two for private.
  expect_reads<ApiAccess>({
      {R"({"mode":"local"})", true},
      {R"({"anything":{"deep":[1,null]},"mode":"local","more":1.5})", true},
      {R"({"mode":"private","credential":)" + credential_text + "}", true},
      {R"({"mode":"private"})", false},
      {R"({"mode":"private","credential":)" + credential_text + R"(,"extra":1})", false},
      {R"({"mode":"private","credential":)" + credential_text + R"(,"credential":)" + credential_text + "}", false},
      {R"({"mode":"Local"})", false},
      {R"({"mode":1})", false},
      {R"({"mode":null})", false},
      {"{}", false},
      {R"({"mode":"local","mode":"local"})", false},
      {R"(["local"])", true},
      {R"(["local",null])", false},
      {R"(["private"])", false},
      {"[]", false},
      {R"({"mode":"local"} x)", false},
      {R"({"mode":"local"} )", true},
      {R"("local")", false},
      {"null", false},
      // The access check, not the reader, refuses expired, revoked or long-labelled credentials.
      {R"({"mode":"private","credential":{"id":"c","label":")" + label_500 +
           R"(","createdAt":"x","expiresAt":"1999-01-01T00:00:00Z","revokedAt":"2000-01-01T00:00:00Z"}})",
       true},
  });
  // An object may leave out both dates, but an array may not: four items are refused where five
  // are expected.
  expect_reads<AccessCredential>({
      {R"({"id":"c","label":"l","createdAt":"t"})", true},
      {credential_text, true},
      {R"({"id":"c","label":"l","createdAt":"t","extra":null})", false},
      {R"({"id":"c","createdAt":"t"})", false},
      {R"({"id":"c","label":5,"createdAt":"t"})", false},
      {R"({"id":"c","label":"l","createdAt":null})", false},
      {R"(["c","l","t",null])", false},
      {R"("c")", false},
  });
}

TEST(AccessRecords, AccessStateGolden) {
  // The booleans differ, so exchanging the two members would change the text.
  EXPECT_EQ(json::write(AccessState{"https://api/", true, false}).value(),
            R"({"apiUrl":"https://api/","credentialSaved":true,"requiresCredential":false})");
}

TEST(AccessRecords, WritesThePageGoldens) {
  record_cases::write_golden("access-state", std::vector{AccessState{"https://api/", true, false}});
}

}  // namespace
}  // namespace launcher
