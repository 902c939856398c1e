/*
 * Exercises the JSON reader and writer through small types declared here. A describe function
 * lists a type's members or alternatives and is found through its Tag argument; that description
 * settles which members are required, whether unknown ones are tolerated and in what order they
 * are written. Most reader tests go through expect_reads, which takes texts, each with whether it
 * must be accepted. The writer tests compare whole strings and in several cases read them back.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "support/record_cases.hpp"

namespace launcher {
namespace {

struct Artifact {
  std::string id;
  std::uint8_t version = 0;
  std::optional<std::uint64_t> size;  // optional
  std::optional<std::string> sha256;  // required key, nullable
  bool experimental = false;          // with a default
  friend bool operator==(const Artifact&, const Artifact&) = default;
};

// field on a std::optional accepts an absent key, while nullable demands the key and lets it be
// null. Both members are optionals in C++, so only this description tells them apart. The order
// here is also the order of writing and of the array form.
inline auto describe(json::Tag<Artifact>) {
  return json::record<Artifact>(json::closed, json::field("id", &Artifact::id),
                                json::field("version", &Artifact::version), json::field("size", &Artifact::size),
                                json::nullable("sha256", &Artifact::sha256),
                                json::with_default("experimental", &Artifact::experimental, false));
}

struct Lease {
  std::string game_id;
  friend bool operator==(const Lease&, const Lease&) = default;
};

inline auto describe(json::Tag<Lease>) {
  return json::record<Lease>(json::open, json::field("game_id", &Lease::game_id));
}

// Nests an object and an array per level, so a document of any depth can be built from it.
struct Node {
  std::vector<Node> children;
};

// The default lets {} be a leaf, so nesting can stop at any level.
inline auto describe(json::Tag<Node>) {
  return json::record<Node>(json::closed, json::with_default("c", &Node::children, std::vector<Node>{}));
}

struct Numbers {
  std::uint8_t u8 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  std::int32_t i32 = 0;
};

inline auto describe(json::Tag<Numbers>) {
  return json::record<Numbers>(json::closed, json::with_default("u8", &Numbers::u8, std::uint8_t{0}),
                               json::with_default("u32", &Numbers::u32, std::uint32_t{0}),
                               json::with_default("u64", &Numbers::u64, std::uint64_t{0}),
                               json::with_default("i32", &Numbers::i32, std::int32_t{0}));
}

struct Receipt {
  std::filesystem::path log;
  std::set<std::string> directories;
  friend bool operator==(const Receipt&, const Receipt&) = default;
};

inline auto describe(json::Tag<Receipt>) {
  return json::record<Receipt>(json::closed, json::field("log", &Receipt::log),
                               json::field("directories", &Receipt::directories));
}

enum class Status { Queued, Ready };

inline auto describe(json::Tag<Status>) {
  return json::enumeration<Status>({{Status::Queued, "queued"}, {Status::Ready, "ready"}});
}

struct Local {
  friend bool operator==(const Local&, const Local&) = default;
};
struct Private {
  Lease credential;
  friend bool operator==(const Private&, const Private&) = default;
};
using Access = std::variant<Local, Private>;

// Local is open and Private closed, so an unknown member is skipped in the one and refused in the
// other.
inline auto describe(json::Tag<Local>) { return json::record<Local>(json::open); }
inline auto describe(json::Tag<Private>) {
  return json::record<Private>(json::closed, json::field("credential", &Private::credential));
}

// Has no description of its own: as an alternative it is written as its bare name, with no members
// to describe.
struct Ready {
  friend bool operator==(const Ready&, const Ready&) = default;
};
struct Spawned {
  std::uint32_t pid = 0;
  friend bool operator==(const Spawned&, const Spawned&) = default;
};
using Event = std::variant<Ready, Spawned>;

inline auto describe(json::Tag<Spawned>) {
  return json::record<Spawned>(json::open, json::field("pid", &Spawned::pid));
}

struct Command {
  std::vector<OsString> args;
  std::map<std::string, OsString> environment;
  friend bool operator==(const Command&, const Command&) = default;
};

inline auto describe(json::Tag<Command>) {
  return json::record<Command>(json::open, json::field("args", &Command::args),
                               json::field("environment", &Command::environment));
}

// A variant's description stands in the namespace of its alternatives, where lookup finds it.
inline auto describe(json::Tag<Access>) {
  // The tag lies among the alternative's own members, as in {"mode":"local"}; the external form
  // below wraps the members in an object whose one key is the name.
  return json::internally_tagged<Access>("mode", json::alternative<Local>("local"),
                                         json::alternative<Private>("private"));
}
inline auto describe(json::Tag<Event>) {
  return json::externally_tagged<Event>(json::alternative<Ready>("Ready"), json::alternative<Spawned>("Spawned"));
}

std::string nested(std::string_view open, std::string_view inner, std::string_view close, int levels) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += open;
  text += inner;
  for (int i = 0; i < levels; ++i) text += close;
  return text;
}

using record_cases::expect_reads;

TEST(JsonReader, RefusesWhatStrictJsonForbids) {
  const std::string ok = R"({"id":"a","version":1,"sha256":null})";
  // Most cases change one thing about the accepted text, so a failure points at one rule. Nothing
  // but space, tab, return and newline may surround the value; even a NUL after the end is
  // refused.
  expect_reads<Artifact>({
      {ok, true},
      {" \t\r\n" + ok + " \t\r\n", true},
      {"\xEF\xBB\xBF" + ok, false},  // byte-order mark
      {ok + "x", false},
      {ok + ok, false},
      {ok + std::string(1, '\0'), false},
      {ok + "\f", false},
      {R"({"id":"a","version":1,"sha256":null,})", false},
      {R"({"id":"a" /* c */,"version":1,"sha256":null})", false},
      {"{\"id\":\"a\xff\",\"version\":1,\"sha256\":null}", false},  // not UTF-8
      {"{\"id\":\"a\tb\",\"version\":1,\"sha256\":null}", false},   // raw control character
      {R"({"id":"\ud800","version":1,"sha256":null})", false},      // escape of a lone surrogate
      {R"({"id":"\ud83d\ude00","version":1,"sha256":null})", true},
      {"", false},
  });
}

TEST(JsonReader, PresenceKinds) {
  const auto read = [](std::string_view text) { return json::read<Artifact>(text); };
  // Members in reverse order read the same; optional absent and null read alike.
  EXPECT_EQ(read(R"({"sha256":"ff","version":2,"id":"a"})").value(), (Artifact{"a", 2, std::nullopt, "ff", false}));
  EXPECT_EQ(read(R"({"id":"a","version":2,"size":null,"sha256":null})").value(),
            read(R"({"id":"a","version":2,"sha256":null})").value());
  EXPECT_EQ(read(R"({"id":"a","version":2,"size":7,"sha256":null,"experimental":true})").value(),
            (Artifact{"a", 2, 7, std::nullopt, true}));
  // The array form needs all five values in declaration order, even those that an object may omit:
  // four or six are refused. A default stands in for a missing key, not for a null.
  expect_reads<Artifact>({
      {R"({"id":"a","version":2})", false},                                    // nullable key missing
      {R"({"version":2,"sha256":null})", false},                               // required missing
      {R"({"id":null,"version":2,"sha256":null})", false},                     // null in a required field
      {R"({"id":"a","version":2,"sha256":null,"experimental":null})", false},  // null in a defaulted field
      {R"({"id":"a","id":"a","version":2,"sha256":null})", false},             // duplicate, even equal
      {R"({"id":"a","version":2,"sha256":null,"sha256":null})", false},
      {R"({"id":"a","version":2,"sha256":null,"extra":0})", false},  // closed
      {R"(["a",2,null,null,false])", true},                          // array form
      {R"(["a",2,null,null])", false},
      {R"(["a",2,null,null,false,1])", false},
      {R"("a")", false},
      {"null", false},
  });
  // Open: an undeclared member is skipped whatever it holds; a duplicate declared one is still refused.
  expect_reads<Lease>({
      {R"({"game_id":"g","extra":{"a":[1,{"b":null}]}})", true},
      {R"({"extra":1.5e3,"game_id":"g"})", true},
      {R"({"game_id":"g","game_id":"g"})", false},
      {R"({"extra":1})", false},
  });
}

// Each width is tried at its largest value and one past it, as 255 and 256 for u8. Form matters as
// well as value: 2.0, 1e2 and -0 are refused though they stand for whole numbers in range.
TEST(JsonReader, IntegerRanges) {
  expect_reads<Numbers>({
      {R"({"u8":255})", true},
      {R"({"u8":0})", true},
      {R"({"u8":256})", false},
      {R"({"u8":-1})", false},
      {R"({"u8":2.0})", false},
      {R"({"u8":1e2})", false},
      {R"({"u8":-0})", false},
      {R"({"u8":"1"})", false},
      {R"({"u8":true})", false},
      {R"({"u32":4294967295})", true},
      {R"({"u32":4294967296})", false},
      {R"({"u64":18446744073709551615})", true},
      {R"({"u64":18446744073709551616})", false},
      {R"({"i32":-2147483648})", true},
      {R"({"i32":2147483647})", true},
      {R"({"i32":2147483648})", false},
      {R"({"i32":-2147483649})", false},
  });
  // A double cannot hold 2^64 - 1 exactly, so the digits would come back changed if the number
  // passed through floating point. Fields not given are written with their defaults.
  const auto n = json::read<Numbers>(R"({"u64":18446744073709551615,"i32":-2147483648})").value();
  EXPECT_EQ(json::write(n).value(), R"({"u8":0,"u32":0,"u64":18446744073709551615,"i32":-2147483648})");
}

TEST(JsonReader, DepthLimit) {
  // Object and array alternate; the innermost {} stands at the level counted here.
  const auto levels = [](int pairs, std::string_view inner) { return nested(R"({"c":[)", inner, "]}", pairs); };
  // Each pair adds two levels, so 63 pairs make 126 and the inner {} is level 127. With an array
  // inside that object the depth is 128, one too many.
  expect_reads<Node>({
      {levels(63, "{}"), true},            // 127 levels
      {levels(63, R"({"c":[]})"), false},  // 128 levels
  });
}

TEST(JsonReader, SkippedValuesIgnoreTheDepthLimit) {
  // Deep enough that a reader calling itself for each level could exhaust the stack. The outer
  // object counts towards the hard limit below, so 999999 arrays pass and 1000000 do not.
  const std::string deep = nested("[", "", "]", 100000);
  expect_reads<Lease>({
      {R"({"game_id":"g","extra":)" + deep + "}", true},
      {R"({"extra":)" + nested(R"({"a":)", "1", "}", 100000) + R"(,"game_id":"g"})", true},
  });
  expect_reads<Artifact>({{R"({"extra":)" + deep + "}", false}});
  // The hard limit of the check: a million levels in all, far beyond any real text.
  expect_reads<Lease>({
      {R"({"game_id":"g","extra":)" + nested("[", "", "]", 999999) + "}", true},
      {R"({"game_id":"g","extra":)" + nested("[", "", "]", 1000000) + "}", false},
  });
}

TEST(JsonReader, EscapesInNamesValuesAndSkippedText) {
  // Brackets and quotes inside skipped strings are text, not structure.
  const auto lease = json::read<Lease>(R"({"extra":["]}\"{[",{"x":"\\"}],"game\u005fid":"g\u00e9\ud83d\ude00\n\"\/"})");
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->game_id, "gé😀\n\"/");
}

TEST(JsonWriter, CompactInDeclarationOrderWithNullForNone) {
  EXPECT_EQ(json::write(Artifact{"a", 255, std::nullopt, std::nullopt, true}).value(),
            R"({"id":"a","version":255,"size":null,"sha256":null,"experimental":true})");
}

TEST(JsonWriter, EscapesOnlyQuotesBackslashesAndControls) {
  const std::string text = "\"\\/\b\f\n\r\t\x01\x1f\x7f é 😀";
  const std::string written = json::write(Lease{text}).value();
  EXPECT_EQ(written, "{\"game_id\":\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f é 😀\"}");
  EXPECT_EQ(json::read<Lease>(written).value().game_id, text);
}

TEST(JsonWriter, RefusesTextThatIsNotUtf8) {
  // A lone FF, a C3 without its second byte, an encoded surrogate and an overlong slash (C0 AF).
  // Writing fails as a whole instead of replacing bytes, for plain texts and for paths.
  for (const std::string text : {"\xff", "a\xc3", "\xed\xa0\x80", "\xc0\xaf"}) {
    EXPECT_EQ(json::write(Lease{text}).error(), LauncherError::from_json_error()) << text;
    EXPECT_FALSE(json::write(Receipt{text, {}}).has_value()) << text;
  }
}

TEST(JsonCollections, SetsCollapseAndWriteSorted) {
  const auto receipt = json::read<Receipt>(R"({"log":"a/b.log","directories":["b","a","b"]})").value();
  EXPECT_EQ(receipt, (Receipt{"a/b.log", {"a", "b"}}));
  EXPECT_EQ(json::write(receipt).value(), R"({"log":"a/b.log","directories":["a","b"]})");
  // Byte order, not letter order: "é" begins with 0xC3 and comes after "z".
  EXPECT_EQ(json::write(Receipt{"", {"é", "z", "A"}}).value(), R"({"log":"","directories":["A","z","é"]})");
}

TEST(JsonEnums, UnitEnum) {
  EXPECT_EQ(json::write(Status::Ready).value(), R"("ready")");
  // An enum may also come as an object with its name as the one key and null as the value, while
  // the writer gives just the text.
  EXPECT_EQ(json::read<Status>(R"({"queued":null})").value(), Status::Queued);
  expect_reads<Status>({
      {R"("ready")", true},
      {R"("Ready")", false},
      {R"({"ready":true})", false},
      {R"({"ready":null,"queued":null})", false},
      {R"({})", false},
      {"1", false},
  });
}

TEST(JsonEnums, InternallyTagged) {
  const Access private_access = Private{Lease{"x"}};
  EXPECT_EQ(json::write(private_access).value(), R"({"mode":"private","credential":{"game_id":"x"}})");
  EXPECT_EQ(json::write(Access{Local{}}).value(), R"({"mode":"local"})");
  // The tag may come after the members it decides about, so the reader cannot count on seeing it
  // first. In the array form it has to be first.
  EXPECT_EQ(json::read<Access>(R"({"credential":{"game_id":"x"},"mode":"private"})").value(), private_access);
  EXPECT_EQ(json::read<Access>(R"(["private",{"game_id":"x"}])").value(), private_access);
  // An array for local must hold the tag alone, although the object form of the same open record
  // takes extra members.
  expect_reads<Access>({
      {R"({"mode":"local","anything":[1,2]})", true},
      {R"(["local"])", true},
      {R"(["local",1])", false},
      {R"([])", false},
      {R"({"mode":"Local"})", false},
      {R"({"mode":"local","mode":"local"})", false},
      {R"({"other":1})", false},
      {R"({"mode":1})", false},
      {R"({"mode":"private"})", false},
      {R"({"mode":"private","credential":{"game_id":"x"},"x":1})", false},
  });
}

TEST(JsonEnums, ExternallyTagged) {
  EXPECT_EQ(json::write(Event{Ready{}}).value(), R"("Ready")");
  EXPECT_EQ(json::write(Event{Spawned{7}}).value(), R"({"Spawned":{"pid":7}})");
  // Open applies inside the wrapper, so extra is skipped there; the wrapper itself must hold
  // exactly one key.
  EXPECT_EQ(json::read<Event>(R"({"Spawned":{"extra":0,"pid":4294967295}})").value(), Event{Spawned{4294967295}});
  expect_reads<Event>({
      {R"("Ready")", true},
      {R"({"Ready":null})", true},
      {R"({"Ready":{}})", false},
      {R"("Spawned")", false},
      {R"({"Spawned":{}})", false},
      {R"({"Spawned":{"pid":1,"pid":1}})", false},
      {R"({"Spawned":{"pid":1},"Ready":null})", false},
      {R"({"Other":null})", false},
  });
}

TEST(JsonOsString, UnitsSurviveARoundTrip) {
  // The literal is split because the b would be read as part of the hex escape. D800 is a lone
  // surrogate, 55296 in decimal, which UTF-8 text cannot carry, so the units are written as
  // numbers. Z is given before A, but the map writes its keys sorted.
  const Command command{{OsString{u"a\xD800"
                                  "b"},
                         OsString{u"😀"}},
                        {{"Z", OsString{u"z"}}, {"A", OsString{}}}};
  const std::string written = json::write(command).value();
  EXPECT_EQ(written, R"({"args":[{"Windows":[97,55296,98]},{"Windows":[55357,56832]}],)"
                     R"("environment":{"A":{"Windows":[]},"Z":{"Windows":[122]}}})");
  EXPECT_EQ(json::read<Command>(written).value(), command);
  // In a map a repeated key is accepted and the last value wins; a repeated "Windows" key, as
  // below, is refused.
  EXPECT_EQ(json::read<Command>(R"({"args":[],"environment":{"A":{"Windows":[1]},"A":{"Windows":[2]}}})")
                .value()
                .environment.at("A"),
            OsString{u"\x02"});
  expect_reads<Command>({
      {R"({"args":["a"],"environment":{}})", false},
      {R"({"args":[{"Unix":[97]}],"environment":{}})", false},
      {R"({"args":[{"Windows":[97],"Windows":[97]}],"environment":{}})", false},
      {R"({"args":[{"Windows":[65536]}],"environment":{}})", false},
      {R"({"args":[{"Windows":[65535]}],"environment":{}})", true},
  });
}

TEST(JsonOsString, NativeBytesSurviveARoundTrip) {
  for (const std::string bytes : {"plain", "caf\xc3\xa9", "\xff\xfe", "\xed\xa0\x80", "a\xf0\x9f\x98\x80z"}) {
    EXPECT_EQ(OsString::from_native(bytes).native(), bytes);
  }
  // A byte that is not part of valid UTF-8 becomes a lone surrogate, 0xDC00 plus the byte: FF
  // gives DCFF. That unit can be turned back into the same byte, while é is decoded as usual.
  EXPECT_EQ(OsString::from_native("\xc3\xa9\xff").units, u"\u00e9\xdcff");
}

}  // namespace
}  // namespace launcher
