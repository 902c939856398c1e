/*
 * Checks URL parsing against tables of inputs and their normalized text, with and without a base
 * URL, and then the separate parts and the encoding of query values. Most of the work is in
 * normalization: different spellings of one address must give one text, and parsing that text
 * again must give an equal URL. Only http and https are accepted; what cannot be parsed is refused
 * with a reason.
 */
#include "base/url.hpp"

#include <gtest/gtest.h>

namespace launcher::url {
namespace {

// Used by both tables, for absolute inputs and for those resolved against a base.
struct Case {
  const char* input;
  const char* href;  // nullptr: refused
};

TEST(Url, ParsesAndSerializesLikeBrowsers) {
  // Escaping depends on the part: braces are escaped in the path but kept in the query, and an
  // apostrophe is escaped in the query. Existing escapes stay, even the malformed %zz, yet %2e%2E
  // counts as "..", so /a/%2e%2E/b/c/.. ends as /b/. In a host, escapes are decoded first, and
  // there %zz is refused.
  const Case cases[] = {
      {"HTTPS://Example.COM:443", "https://example.com/"},
      {"http://example.com:80/a", "http://example.com/a"},
      {"http://example.com:8080", "http://example.com:8080/"},
      {"http://example.com:/x", "http://example.com/x"},
      {"  http://example.com/\t\na \n", "http://example.com/a"},
      {"http:example.com/a", "http://example.com/a"},
      {"http:\\\\example.com\\a\\b", "http://example.com/a/b"},
      {"http://127.1/", "http://127.0.0.1/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://0177.0.0.1/", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://127.0.0.1./", "http://127.0.0.1/"},
      {"http://[::1]:8080/api", "http://[::1]:8080/api"},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
      {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/"},
      {"http://[1::]/", "http://[1::]/"},
      {"https://example.com?", "https://example.com/?"},
      {"https://example.com#", "https://example.com/#"},
      {"https://example.com/?#", "https://example.com/?#"},
      {"https://h/{{target}}/x?bundle={{bundle_type}}", "https://h/%7B%7Btarget%7D%7D/x?bundle={{bundle_type}}"},
      {"https://h/a b\"<>`^?q=a b'\"#f g`", "https://h/a%20b%22%3C%3E%60%5E?q=a%20b%27%22#f%20g%60"},
      {"https://h/caf\xC3\xA9", "https://h/caf%C3%A9"},
      {"https://h/a%2Fb%zz", "https://h/a%2Fb%zz"},
      {"https://h/a/./b/../c", "https://h/a/c"},
      {"https://h/a/%2e%2E/b/c/..", "https://h/b/"},
      {"https://h/..", "https://h/"},
      {"https://h/a/.", "https://h/a/"},
      {"https://user:p%40ss@h/", "https://user:p%40ss@h/"},
      {"https://us er:pa:ss@h/", "https://us%20er:pa%3Ass@h/"},
      {"https://a@b@h/", "https://a%40b@h/"},
      {"https://:@h/", "https://h/"},
      {"https://B\xC3\xBC"
       "cher.example/",
       "https://xn--bcher-kva.example/"},
      {"https://%41.com/", "https://a.com/"},
      {"https://xn--bcher-kva.example/", "https://xn--bcher-kva.example/"},
      {"https://", nullptr},
      {"https://user@/x", nullptr},
      {"http://exa mple.com/", nullptr},
      {"http://ex%zzample/", nullptr},
      {"http://h:65536/", nullptr},
      {"http://h:8a/", nullptr},
      {"http://1.2.3.256/", nullptr},
      {"http://1.2.3.4.5/", nullptr},
      {"http://0x100000000/", nullptr},
      {"http://[::1/", nullptr},
      {"http://[1:2:3:4:5:6:7:8:9]/", nullptr},
      {"http://[1::2::3]/", nullptr},
      {"http://[::1.2.3.04]/", nullptr},
      {"ftp://example.com/", nullptr},
      {"mailto:someone@example.com", nullptr},
      {"/relative/path", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const auto parsed = parse(c.input);
    if (c.href == nullptr) {
      ASSERT_FALSE(parsed.has_value()) << c.input << " gave " << parsed->href();
      // A refusal has to say why; an empty reason would leave the caller nothing to show.
      EXPECT_FALSE(parsed.error().reason.empty()) << c.input;
    } else {
      ASSERT_TRUE(parsed.has_value()) << c.input << ": " << parsed.error().reason;
      EXPECT_EQ(parsed->href(), c.href) << c.input;
      // The written form is a fixed point: parsing it again changes nothing.
      EXPECT_EQ(parse(parsed->href()), parsed) << c.input;
    }
  }
}

TEST(Url, ExposesItsParts) {
  // The scheme is lowercased but the user name and password keep their case, and the host keeps
  // its brackets.
  const auto url = parse("HTTP://Us:Pw@[::1]:8080/p?q#f").value();
  EXPECT_EQ(url.scheme, "http");
  EXPECT_EQ(url.username, "Us");
  EXPECT_EQ(url.password, "Pw");
  EXPECT_EQ(url.host, "[::1]");
  EXPECT_EQ(url.port, 8080);
  EXPECT_EQ(url.path, "/p");
  EXPECT_EQ(url.query, "q");
  EXPECT_EQ(url.fragment, "f");
  EXPECT_EQ(url.effective_port(), 8080);

  const auto plain = parse("https://h").value();
  // The port is empty when none was written; effective_port then takes it from the scheme, 443 for
  // https.
  EXPECT_EQ(plain.port, std::nullopt);
  EXPECT_EQ(plain.effective_port(), 443);
  EXPECT_EQ(plain.query, std::nullopt);
  EXPECT_EQ(plain.fragment, std::nullopt);
  // An empty query or fragment differs from an absent one, since the written form has to keep the
  // bare ? or #.
  EXPECT_EQ(parse("https://h?").value().query, "");
  EXPECT_EQ(parse("https://h#").value().fragment, "");
}

TEST(Url, ResolvesAgainstABase) {
  // The last segment of the base path, c, is dropped before joining: d gives /a/b/d, and ../d also
  // removes b and gives /a/d. The base's fragment is never taken over, and its query only when the
  // input has neither path nor query. With the base's own scheme, https:d is relative; with
  // another scheme, http:d names the host d.
  const auto base = parse("https://h:8443/a/b/c?q#f").value();
  const Case cases[] = {
      {"d", "https://h:8443/a/b/d"},       {"../d", "https://h:8443/a/d"},
      {"/d", "https://h:8443/d"},          {"\\d", "https://h:8443/d"},
      {"//other/d", "https://other/d"},    {"?x", "https://h:8443/a/b/c?x"},
      {"#g", "https://h:8443/a/b/c?q#g"},  {"", "https://h:8443/a/b/c?q"},
      {"https:d", "https://h:8443/a/b/d"}, {"http:d", "http://d/"},
      {"http://x/y", "http://x/y"},        {"//", nullptr},
  };
  for (const auto& c : cases) {
    const auto parsed = parse(c.input, &base);
    if (c.href == nullptr) {
      EXPECT_FALSE(parsed.has_value()) << c.input;
    } else {
      ASSERT_TRUE(parsed.has_value()) << c.input << ": " << parsed.error().reason;
      EXPECT_EQ(parsed->href(), c.href) << c.input;
    }
  }
  EXPECT_EQ(parse("d").error(), ParseError{"relative URL without a base"});
}

TEST(Url, FormEncodesQueryValues) {
  EXPECT_EQ(form_urlencode("windows-x86_64"), "windows-x86_64");
  // Form rules differ from those of the URL parser: a space becomes +, * stays and ~ is escaped.
  // The accented letter is escaped byte by byte, as its two UTF-8 bytes C3 and A9.
  EXPECT_EQ(form_urlencode("a b&c=d/é*~"), "a+b%26c%3Dd%2F%C3%A9*%7E");
}

}  // namespace
}  // namespace launcher::url
