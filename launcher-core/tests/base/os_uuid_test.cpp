/*
 * Checks the bits and text of random identifiers, and that the parser brings each accepted
 * spelling to one canonical lower-case text. A fresh value must also survive the trip through its
 * own text, which ties writer and parser together. Refused input yields an empty optional.
 */
#include "base/uuid.hpp"

#include <gtest/gtest.h>

using launcher::os::Uuid;

TEST(Uuid, RandomIsVersion4WithTheRfcVariantInLowerCaseText) {
  const Uuid first = Uuid::random_v4();
  const Uuid second = Uuid::random_v4();
  EXPECT_NE(first, second);
  EXPECT_EQ(first.version(), 4);
  // The top two bits of byte 8 must be 10, so the fourth group of the text starts with 8, 9, a or
  // b.
  EXPECT_EQ(first.bytes()[8] & 0xc0, 0x80);
  const std::string text = first.to_string();
  ASSERT_EQ(text.size(), 36u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef-"), std::string::npos);
  EXPECT_EQ(Uuid::parse(text), first);
}

TEST(Uuid, ParsesEveryTextFormOfOneIdentifier) {
  const std::string canonical = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  for (const char* text :
       {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
        "6ba7b8109dad11d180b400c04fd430c8", "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
        "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8", "URN:UUID:6Ba7b810-9dad-11d1-80b4-00c04fd430c8"}) {
    const auto parsed = Uuid::parse(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(parsed->to_string(), canonical) << text;
    EXPECT_EQ(parsed->version(), 1) << text;
  }
}

TEST(Uuid, RefusesOtherText) {
  // Braces go only with the hyphenated form. The "urn:uid:" row has an extra final digit, so its
  // length of 45 equals that of a valid URN and only the prefix can give it away.
  for (const char* text : {"", "6ba7b810-9dad-11d1-80b4-00c04fd430c", "6ba7b810-9dad-11d1-80b4-00c04fd430c8-",
                           "6ba7b8109-dad-11d1-80b4-00c04fd430c8", "6ba7b810-9dad-11d1-80b4-00c04fd430cg",
                           "{6ba7b810-9dad-11d1-80b4-00c04fd430c8", "(6ba7b810-9dad-11d1-80b4-00c04fd430c8)",
                           "urn:uid:6ba7b810-9dad-11d1-80b4-00c04fd430c8a", "6ba7b810-9dad-11d1-80b4-00c04fd430c8 ",
                           " 6ba7b8109dad11d180b400c04fd430c8", "{6ba7b8109dad11d180b400c04fd430c8}",
                           "+ba7b810-9dad-11d1-80b4-00c04fd430c8"}) {
    EXPECT_EQ(Uuid::parse(text), std::nullopt) << text;
  }
}
