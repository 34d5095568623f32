#include "common/text.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/json_read.hpp"
#include "common/os/utf.hpp"

namespace kiv::os {
namespace {

TEST(Utf8, ValidityAndLossyRepair) {
  struct Case {
    std::string bytes;
    bool valid;
    std::string lossy;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"", true, ""},
      {"plain ascii", true, "plain ascii"},
      {"\xE2\x9C\x93 check", true, "\xE2\x9C\x93 check"},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       false, "a" + fffd + "b"},
      {"\xC0\xAF", false, fffd + fffd},                        // overlong '/'
      {"\xED\xA0\x80", false, fffd + fffd + fffd},             // a surrogate
      {"\xE2\x9C", false, fffd},                               // truncated at the end
      {"\xF4\x90\x80\x80", false, fffd + fffd + fffd + fffd},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_utf8(c.bytes), c.valid) << c.bytes;
    EXPECT_EQ(lossy_utf8(c.bytes), c.lossy) << c.bytes;
  }
}

TEST(Utf16, RoundTripAndReplacement) {
  const std::string s = "a\xC3\xA9\xE2\x9C\x93\xF0\x9F\x98\x80";
  const std::u16string u = to_utf16(s);
  EXPECT_EQ(u, (std::u16string{u'a', 0x00E9, 0x2713, 0xD83D, 0xDE00}));
  EXPECT_EQ(from_utf16(u), s);
  EXPECT_EQ(from_utf16(std::u16string{u'x', 0xD800, u'y'}), "x\xEF\xBF\xBDy");
  EXPECT_EQ(to_utf16("\xFF"), std::u16string(1, 0xFFFD));
}

// Where an ill-formed sequence ends decides how many U+FFFD a repair writes and how many
// columns it takes, and every walk over the text has to agree on it: one U+FFFD for each
// maximal subpart (the longest start of a well-formed sequence, else one byte).
TEST(Utf8, EachMaximalSubpartIsOneReplacementInEveryWalk) {
  const std::string r = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      // Unicode's own example (chapter 3, "U+FFFD Substitution of Maximal Subparts").
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + r + r + r + "b" + r + "c" + r + r + "d"},
      {"\xC3"
       "A",
       r + "A"},                                                 // a lead byte before ASCII
      {"\xF0\x9F\x98\xF0\x9F\x98\x80", r + "\xF0\x9F\x98\x80"},  // cut short, then whole
      {"\xF0\x9F\x98", r},                                       // cut short at the end
      {"\xE0\x80\x80", r + r + r},                               // overlong, caught at byte two
      {"\xF0\x8F\xBF\xBF", r + r + r + r},                       // overlong four-byte form
      {"\xC1\xBF", r + r},                                       // C1 starts nothing
      {"\xED\xBF\xBF", r + r + r},                               // a low surrogate
      {"\xF5\x80", r + r},                                       // F5 starts nothing
      {"\x80\xBF", r + r},                                       // lone continuation bytes
      {"\xC2\x80\xE0\xA0\x80\xF0\x90\x80\x80",
       "\xC2\x80\xE0\xA0\x80\xF0\x90\x80\x80"},  // the smallest of each length
      {"\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF",
       "\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF"},  // around the surrogates, the largest
  };
  for (const auto& [bytes, lossy] : cases) {
    EXPECT_EQ(lossy_utf8(bytes), lossy) << bytes;
    EXPECT_EQ(valid_utf8(bytes), bytes == lossy) << bytes;
    EXPECT_EQ(to_utf16(bytes), to_utf16(lossy)) << bytes;
    EXPECT_EQ(text::display_width(bytes), text::display_width(lossy)) << bytes;
    EXPECT_EQ(text::escape_controls(bytes), text::escape_controls(lossy)) << bytes;
  }
}

TEST(Utf16, UnpairedSurrogates) {
  const struct {
    std::u16string units;
    bool valid;
    std::string utf8;
  } cases[] = {
      {u"", true, ""},
      {{0xD83D, 0xDE00}, true, "\xF0\x9F\x98\x80"},
      {{0xDBFF, 0xDFFF}, true, "\xF4\x8F\xBF\xBF"},
      {{0xD83D}, false, "\xEF\xBF\xBD"},                                  // high at the end
      {{0xDE00, u'x'}, false, "\xEF\xBF\xBDx"},                           // low alone
      {{0xDE00, 0xD83D}, false, "\xEF\xBF\xBD\xEF\xBF\xBD"},              // the wrong order
      {{0xD83D, 0xD83D, 0xDE00}, false, "\xEF\xBF\xBD\xF0\x9F\x98\x80"},  // high, then a pair
      {{0xD7FF, 0xE000}, true, "\xED\x9F\xBF\xEE\x80\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_utf16(c.units), c.valid) << c.utf8;
    EXPECT_EQ(from_utf16(c.units), c.utf8);
  }
}

}  // namespace
}  // namespace kiv::os

namespace kiv::text {
namespace {

std::string nested(int depth, const std::string& inside = "0") {
  std::string out;
  for (int i = 0; i < depth; ++i) out += i % 2 == 0 ? "[" : R"({"k":)";
  out += inside;
  for (int i = depth - 1; i >= 0; --i) out += i % 2 == 0 ? "]" : "}";
  return out;
}

// Every reader refuses a document nested deeper than kMaxJsonDepth, and only such a one, as
// nested too deeply; brackets inside strings are text, not nesting.
TEST(ParseJson, DepthRule) {
  const std::string too_deep = "nested too deeply";
  const struct {
    std::string text;
    std::string error;  // empty: it parses
  } cases[] = {
      {nested(kMaxJsonDepth), ""},
      {nested(kMaxJsonDepth + 1), too_deep},
      {nested(kMaxJsonDepth, "[]"), too_deep},
      {nested(kMaxJsonDepth, R"("[[[[{{{{")"), ""},
      {nested(kMaxJsonDepth, R"("\"[[[[")"), ""},  // an escaped quote does not end the string
      {"[" + nested(kMaxJsonDepth - 1) + "," + nested(kMaxJsonDepth - 1) + "]", ""},
      {std::string(100000, '[') + std::string(100000, ']'), too_deep},
      {std::string(100000, '['), too_deep},  // too deep, then cut short
      {"[1,", "parse error"},
      {"", "parse error"},
  };
  for (const auto& c : cases) {
    const auto ordered = parse_json<nlohmann::ordered_json>(c.text);
    const auto plain = parse_json<nlohmann::json>(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(ordered.has_value()) << c.text << ": " << ordered.error();
      ASSERT_TRUE(plain.has_value()) << c.text << ": " << plain.error();
      EXPECT_EQ(ordered->dump(), c.text);
    } else {
      ASSERT_FALSE(ordered.has_value()) << c.text;
      ASSERT_FALSE(plain.has_value()) << c.text;
      EXPECT_EQ(ordered.error().kind, ErrorKind::invalid_data);
      EXPECT_NE(ordered.error().message.find(c.error), std::string::npos) << ordered.error();
      EXPECT_EQ(plain.error().message, ordered.error().message);
    }
  }
}

}  // namespace
}  // namespace kiv::text

namespace kiv::text {
namespace {

// Texts that differ only in case fold to the same text; others do not.
TEST(FoldCase, CapitalsAndSmallLettersMeetAcrossScripts) {
  const std::pair<const char*, const char*> same[] = {
      {"STRETCH", "stretch"},
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},                    // ÉTÉ
      {"\xD0\x96\xD0\x81", "\xD0\xB6\xD1\x91"},                      // ЖЁ
      {"\xCE\xA3\xCE\x8A\xCE\xA3\xCE\xA5\xCE\xA6\xCE\x9F\xCE\xA3",   // ΣΊΣΥΦΟΣ
       "\xCF\x83\xCE\xAF\xCF\x83\xCF\x85\xCF\x86\xCE\xBF\xCF\x82"},  // σίσυφος
      {"STRA\xE1\xBA\x9E"
       "E",
       "stra\xC3\x9F"
       "e"},  // STRAẞE
      {"\xC7\x85"
       "emal",
       "\xC7\x86"
       "emal"},                                                  // ǅemal
      {"\xC5\x81\xC3\x93\xC5\xB9", "\xC5\x82\xC3\xB3\xC5\xBA"},  // ŁÓŹ
      {"\xEF\xBC\xA1", "\xEF\xBD\x81"},                          // fullwidth A
      {"\xE2\x85\xAB", "\xE2\x85\xBB"},                          // Ⅻ
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                  // Deseret
      {"\xE1\xBA\xA0\xE1\xBB\x86", "\xE1\xBA\xA1\xE1\xBB\x87"},  // ẠỆ
      {"\xD4\xB1", "\xD5\xA1"},                                  // Armenian Ա
  };
  for (const auto& [upper, lower] : same) EXPECT_EQ(fold_case(upper), fold_case(lower)) << upper;
  const std::pair<const char*, const char*> different[] = {
      {"a", "b"},
      {"\xC3\x97", "\xC3\xB7"},  // × and ÷ are no letters of one case
      {"\xC4\xB0", "i"},         // İ stays itself
  };
  for (const auto& [a, b] : different) EXPECT_NE(fold_case(a), fold_case(b)) << a;
  EXPECT_EQ(fold_case("caf\xE9 \xFF"), "caf\xE9 \xFF");  // not UTF-8: the bytes as they are
}

// Columns as a terminal draws them: a table lined up by bytes or by characters is off by one
// column per wide character, and one cut inside a character shows garbage.
TEST(DisplayWidth, WideCombiningAndEmoji) {
  const std::pair<const char*, size_t> widths[] = {
      {"", 0},
      {"agent-1", 7},
      {"日本語エージェント", 18},
      {"한국어", 6},
      {"ＡＢ", 4},             // fullwidth forms
      {"e\u0301te\u0301", 3},  // été, each é an e and a combining acute
      {"☕", 2},
      {"👍🏽", 2},         // with a skin tone
      {"👨\u200d👩\u200d👧", 2},  // one family, joined
      {"🇯🇵", 2},               // a flag
      {"❤\ufe0f", 1},          // a variation selector takes nothing
      {"окно-é", 6},
      {"\xff\xfe", 2},  // not UTF-8: a column per byte
  };
  for (const auto& [s, w] : widths) EXPECT_EQ(display_width(s), w) << s;

  const struct {
    const char* text;
    size_t columns;
    const char* cut;
  } cuts[] = {
      {"short", 10, "short"},
      {"exactly-10", 10, "exactly-10"},
      {"a-longer-id", 10, "a-longer-…"},
      {"日本語エージェント", 7, "日本語…"},  // a wide character never split across the edge
      {"日本語エージェント", 8, "日本語…"},
      {"e\u0301e\u0301e\u0301e\u0301", 3, "e\u0301e\u0301…"},  // marks stay with their letter
      {"\xff\xff\xff\xff", 3, "\xef\xbf\xbd\xef\xbf\xbd…"},
      {"x🇯🇵🇯🇵", 3, "x…"},  // a flag is two regional indicators, never split
      {"x🇯🇵🇯🇵", 4, "x🇯🇵…"},
  };
  for (const auto& c : cuts) {
    const std::string got = fit_width(c.text, c.columns);
    EXPECT_EQ(got, c.cut) << c.text << " in " << c.columns;
    EXPECT_LE(display_width(got), c.columns) << got;
    EXPECT_TRUE(os::valid_utf8(got)) << got;
  }
}

}  // namespace
}  // namespace kiv::text
