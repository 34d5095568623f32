#include "common/text.hpp"

#include <gtest/gtest.h>

namespace kiv::text {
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

}  // namespace
}  // namespace kiv::text
