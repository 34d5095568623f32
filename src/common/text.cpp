/*
 * Decodes, converts, folds, escapes and measures text that may hold broken UTF-8. The UTF-8 loops
 * share one pattern: char_at() decodes at a byte offset through decode(), the caller acts on the
 * code point, and the offset moves on by the length of the returned bytes, which is at least one,
 * so each loop ends. Ill-formed bytes are rejected, replaced with U+FFFD or kept, depending on the
 * caller. Case folding and column widths come from constant tables, so nothing depends on the
 * locale or is kept between calls.
 */
#include "common/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace kiv::text {
namespace {

// Decodes one code point at s[i]; returns its length, or 0 when the sequence is ill-formed.
// On an ill-formed sequence `bad_len` holds the number of bytes to replace (maximal subpart).
size_t decode(std::string_view s, size_t i, char32_t& cp, size_t& bad_len) {
  // The cast matters where char is signed: a lead byte such as 0xE2 would otherwise be negative
  // and pass the ASCII test.
  const auto b0 = static_cast<unsigned char>(s[i]);
  bad_len = 1;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t len;
  char32_t min;
  // The payload bits of the lead byte start the code point, and min is the smallest value that
  // needs this length. 0xC0 and 0xC1 could only begin overlong forms and 0xF5 and above would pass
  // U+10FFFF, so they are refused along with stray continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC. Text that
  // ends too soon fails here with bad_len at the bytes accepted so far, so a final E2 82 is
  // replaced as one unit of two bytes.
  for (size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return 0;
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
    // Reject overlongs and surrogates as early as the second byte allows.
    if (k == 1) {
      if ((b0 == 0xE0 && b < 0xA0) || (b0 == 0xED && b > 0x9F) || (b0 == 0xF0 && b < 0x90) ||
          (b0 == 0xF4 && b > 0x8F))
        return 0;
    }
    // Set only after the second-byte checks, so in E0 80 only the E0 is replaced and the 80 is
    // examined again on its own.
    bad_len = k + 1;
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// One character of UTF-8 text: its code point and its bytes. An ill-formed sequence is U+FFFD
// over the bytes it replaces (its maximal subpart), with `valid` false.
struct Char {
  char32_t cp;
  // A view into the text passed to char_at(), so it must not outlive that text; never empty, which
  // the loops rely on to advance.
  std::string_view bytes;
  bool valid;
};

// `at` must lie inside the text, since decode() reads that byte unchecked. When decoding fails cp
// may never have been set, so it is not read and U+FFFD takes its place.
Char char_at(std::string_view s, size_t at) {
  char32_t cp;
  size_t bad;
  const size_t n = decode(s, at, cp, bad);
  return n == 0 ? Char{0xFFFD, s.substr(at, bad), false} : Char{cp, s.substr(at, n), true};
}

// Picks the shortest form, the inverse of decode(): U+20AC becomes E2 82 AC. Surrogates are not
// refused here and would come out as ill-formed bytes, so callers have to replace them first, as
// from_utf16() does.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

bool valid_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    const Char c = char_at(bytes, i);
    // The flag is tested, not the code point: a U+FFFD properly encoded in the text is valid.
    if (!c.valid) return false;
    i += c.bytes.size();
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    const Char c = char_at(bytes, i);
    if (c.valid)
      out.append(c.bytes);
    else
      append_utf8(out, c.cp);
    i += c.bytes.size();
  }
  return out;
}

std::u16string to_utf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    const Char c = char_at(utf8, i);
    i += c.bytes.size();
    char32_t cp = c.cp;
    // Beyond 16 bits the value less 0x10000 is split into two ten-bit halves: U+1F600 leaves
    // 0xF600, whose halves 0x3D and 0x200 give D83D DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::string from_utf16(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (size_t i = 0; i < utf16.size(); ++i) {
    char32_t cp = utf16[i];
    // A high surrogate counts only with a low one right after it: D83D DE00 joins to U+1F600 and
    // the second unit is skipped. Otherwise just the one unit becomes U+FFFD, and the next is read
    // afresh.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
        utf16[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    append_utf8(out, cp);
  }
  return out;
}

namespace {

// The lower case of a capital letter of the scripts people write messages in (Latin with its
// extensions, Greek, Cyrillic, Armenian, the fullwidth forms, Roman numerals, Deseret); any
// other code point as it is. Final sigma folds to sigma, capital sharp s to sharp s.
char32_t fold(char32_t c) {
  // Ranges whose capitals and small letters are a fixed distance apart.
  struct Shift {
    char32_t first, last;
    // Signed, because some Greek capitals stand above their small letters: U+1F08 becomes U+1F00.
    int32_t by;
  };
  // Both tables are scanned from the top and the first range that holds the character decides, so
  // rows may stand in any order but must not overlap.
  static constexpr Shift kShifts[] = {
      {0x41, 0x5A, 32},       {0xC0, 0xD6, 32},     {0xD8, 0xDE, 32},       {0x391, 0x3A1, 32},
      {0x3A3, 0x3AB, 32},     {0x388, 0x38A, 37},   {0x38E, 0x38F, 63},     {0x400, 0x40F, 80},
      {0x410, 0x42F, 32},     {0x531, 0x556, 48},   {0x10A0, 0x10C5, 7264}, {0x13A0, 0x13EF, 38864},
      {0x1F08, 0x1F0F, -8},   {0x1F18, 0x1F1D, -8}, {0x1F28, 0x1F2F, -8},   {0x1F38, 0x1F3F, -8},
      {0x1F48, 0x1F4D, -8},   {0x1F68, 0x1F6F, -8}, {0x2160, 0x216F, 16},   {0x24B6, 0x24CF, 26},
      {0x2C00, 0x2C2F, 48},   {0xFF21, 0xFF3A, 32}, {0x10400, 0x10427, 40}, {0x104B0, 0x104D3, 40},
      {0x1E900, 0x1E921, 34},
  };
  for (const auto& r : kShifts)
    if (c >= r.first && c <= r.last) return static_cast<char32_t>(static_cast<int32_t>(c) + r.by);
  // Ranges where a capital is followed by its small letter.
  struct Pairs {
    char32_t first, last;  // first is a capital
  };
  static constexpr Pairs kPairs[] = {
      {0x100, 0x12F},   {0x132, 0x137},   {0x139, 0x148},   {0x14A, 0x177},   {0x179, 0x17E},
      {0x1CD, 0x1DC},   {0x4C1, 0x4CE},   {0x1A0, 0x1A5},   {0x1DE, 0x1EF},   {0x1F8, 0x21F},
      {0x222, 0x233},   {0x3D8, 0x3EF},   {0x460, 0x481},   {0x48A, 0x4BF},   {0x4D0, 0x52F},
      {0x1E00, 0x1E95}, {0x1EA0, 0x1EFF}, {0x2C80, 0x2CE3}, {0xA640, 0xA66D}, {0xA680, 0xA69B},
      {0xA722, 0xA72F}, {0xA732, 0xA76F}, {0xA77E, 0xA787}, {0xA790, 0xA793}, {0xA796, 0xA7A9},
  };
  // Parity is counted from the range's first capital, not from zero, since capitals are odd in
  // some ranges: U+0139 becomes U+013A, which itself stays as it is.
  for (const auto& r : kPairs)
    if (c >= r.first && c <= r.last) return ((c - r.first) % 2 == 0) ? c + 1 : c;
  // The odd ones out.
  switch (c) {
    // These sit in gaps of the tables above: U+0178 has its small letter far away at U+00FF, so
    // the neighbouring pairs stop at U+0177 and resume at U+0179.
    case 0x178:
      return 0xFF;  // Ÿ
    case 0x1C4:
    case 0x1C5:
      return 0x1C6;  // Ǆ ǅ: ǆ
    case 0x1C7:
    case 0x1C8:
      return 0x1C9;  // Ǉ ǈ: ǉ
    case 0x1CA:
    case 0x1CB:
      return 0x1CC;  // Ǌ ǋ: ǌ
    case 0x1F1:
    case 0x1F2:
      return 0x1F3;  // Ǳ ǲ: ǳ
    case 0x386:
      return 0x3AC;  // Ά
    case 0x38C:
      return 0x3CC;  // Ό
    case 0x3C2:
      return 0x3C3;  // ς: σ
    case 0x1E9E:
      return 0xDF;  // ẞ: ß
    case 0x212A:
      return 0x6B;  // Kelvin sign: k
    case 0x212B:
      return 0xE5;  // Ångström sign: å
    default:
      return c;
  }
}

}  // namespace

// Maps one character to one character, so sharp s never equals "ss". Byte lengths may change, as
// when the three-byte Kelvin sign becomes a one-byte k, so offsets in the result do not apply to
// the input.
std::string fold_case(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const Char c = char_at(s, i);
    if (c.valid)
      append_utf8(out, fold(c.cp));
    else
      out.append(c.bytes);  // not UTF-8: the bytes as they are
    i += c.bytes.size();
  }
  return out;
}

std::string escape_controls(std::string_view s) {
  // Repaired first, so that a raw byte such as 0x9B, which some terminals take as a control,
  // becomes U+FFFD instead of passing through.
  const std::string text = lossy_utf8(s);
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const Char c = char_at(text, i);  // valid: the text is well-formed
    const char32_t cp = c.cp;
    i += c.bytes.size();
    if (cp == '\n')
      out += "\\n";
    else if (cp == '\r')
      out += "\\r";
    else if (cp == '\t')
      out += "\\t";
    else if (cp < 0x20 || cp == 0x7f)
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
    else if (is_terminal_control(cp))
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
    else
      out.append(c.bytes);
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Measures depth only, without validating: either closing bracket ends either kind of opening one.
// With a limit of 1, "[1]" passes and "[[" fails at the second bracket, without reading further.
bool json_nesting_within(std::string_view json_text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < json_text.size(); ++i) {
    const char c = json_text[i];
    if (in_string) {
      if (c == '\\')
        ++i;  // the escaped character cannot end the string
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

namespace {

// Both ends belong to the range. in_table() does a binary search, so a table must stay sorted by
// `first` and free of overlaps, or entries are silently missed.
struct Range {
  char32_t first, last;
};

// Marks drawn on the character before them, joiners, invisible formatting and variation
// selectors (Unicode general categories Mn, Me and Cf, the Hangul vowels and finals that join a
// leading consonant, and the emoji skin tones).
constexpr Range kZeroWidth[] = {
    {0x0300, 0x036F},   {0x0483, 0x0489},   {0x0591, 0x05BD},   {0x05BF, 0x05BF},
    {0x05C1, 0x05C2},   {0x05C4, 0x05C5},   {0x05C7, 0x05C7},   {0x0600, 0x0605},
    {0x0610, 0x061A},   {0x061C, 0x061C},   {0x064B, 0x065F},   {0x0670, 0x0670},
    {0x06D6, 0x06DD},   {0x06DF, 0x06E4},   {0x06E7, 0x06E8},   {0x06EA, 0x06ED},
    {0x070F, 0x070F},   {0x0711, 0x0711},   {0x0730, 0x074A},   {0x07A6, 0x07B0},
    {0x07EB, 0x07F3},   {0x07FD, 0x07FD},   {0x0816, 0x0819},   {0x081B, 0x0823},
    {0x0825, 0x0827},   {0x0829, 0x082D},   {0x0859, 0x085B},   {0x0890, 0x0891},
    {0x0898, 0x089F},   {0x08CA, 0x0902},   {0x093A, 0x093A},   {0x093C, 0x093C},
    {0x0941, 0x0948},   {0x094D, 0x094D},   {0x0951, 0x0957},   {0x0962, 0x0963},
    {0x0981, 0x0981},   {0x09BC, 0x09BC},   {0x09C1, 0x09C4},   {0x09CD, 0x09CD},
    {0x09E2, 0x09E3},   {0x09FE, 0x09FE},   {0x0A01, 0x0A02},   {0x0A3C, 0x0A3C},
    {0x0A41, 0x0A51},   {0x0A70, 0x0A71},   {0x0A75, 0x0A75},   {0x0A81, 0x0A82},
    {0x0ABC, 0x0ABC},   {0x0AC1, 0x0AC8},   {0x0ACD, 0x0ACD},   {0x0AE2, 0x0AE3},
    {0x0AFA, 0x0B01},   {0x0B3C, 0x0B3C},   {0x0B3F, 0x0B3F},   {0x0B41, 0x0B44},
    {0x0B4D, 0x0B56},   {0x0B62, 0x0B63},   {0x0B82, 0x0B82},   {0x0BC0, 0x0BC0},
    {0x0BCD, 0x0BCD},   {0x0C00, 0x0C00},   {0x0C04, 0x0C04},   {0x0C3C, 0x0C3C},
    {0x0C3E, 0x0C40},   {0x0C46, 0x0C56},   {0x0C62, 0x0C63},   {0x0C81, 0x0C81},
    {0x0CBC, 0x0CBC},   {0x0CCC, 0x0CCD},   {0x0CE2, 0x0CE3},   {0x0D00, 0x0D01},
    {0x0D3B, 0x0D3C},   {0x0D41, 0x0D44},   {0x0D4D, 0x0D4D},   {0x0D62, 0x0D63},
    {0x0D81, 0x0D81},   {0x0DCA, 0x0DCA},   {0x0DD2, 0x0DD6},   {0x0E31, 0x0E31},
    {0x0E34, 0x0E3A},   {0x0E47, 0x0E4E},   {0x0EB1, 0x0EB1},   {0x0EB4, 0x0EBC},
    {0x0EC8, 0x0ECE},   {0x0F18, 0x0F19},   {0x0F35, 0x0F35},   {0x0F37, 0x0F37},
    {0x0F39, 0x0F39},   {0x0F71, 0x0F7E},   {0x0F80, 0x0F84},   {0x0F86, 0x0F87},
    {0x0F8D, 0x0FBC},   {0x0FC6, 0x0FC6},   {0x102D, 0x1030},   {0x1032, 0x1037},
    {0x1039, 0x103A},   {0x103D, 0x103E},   {0x1058, 0x1059},   {0x105E, 0x1060},
    {0x1071, 0x1074},   {0x1082, 0x1082},   {0x1085, 0x1086},   {0x108D, 0x108D},
    {0x109D, 0x109D},   {0x1160, 0x11FF},   {0x135D, 0x135F},   {0x1712, 0x1714},
    {0x1732, 0x1733},   {0x1752, 0x1753},   {0x1772, 0x1773},   {0x17B4, 0x17B5},
    {0x17B7, 0x17BD},   {0x17C6, 0x17C6},   {0x17C9, 0x17D3},   {0x17DD, 0x17DD},
    {0x180B, 0x180F},   {0x1885, 0x1886},   {0x18A9, 0x18A9},   {0x1920, 0x1922},
    {0x1927, 0x1928},   {0x1932, 0x1932},   {0x1939, 0x193B},   {0x1A17, 0x1A18},
    {0x1A1B, 0x1A1B},   {0x1A56, 0x1A56},   {0x1A58, 0x1A60},   {0x1A62, 0x1A62},
    {0x1A65, 0x1A6C},   {0x1A73, 0x1A7F},   {0x1AB0, 0x1AFF},   {0x1B00, 0x1B03},
    {0x1B34, 0x1B34},   {0x1B36, 0x1B3A},   {0x1B3C, 0x1B3C},   {0x1B42, 0x1B42},
    {0x1B6B, 0x1B73},   {0x1B80, 0x1B81},   {0x1BA2, 0x1BA5},   {0x1BA8, 0x1BA9},
    {0x1BAB, 0x1BAD},   {0x1BE6, 0x1BE6},   {0x1BE8, 0x1BE9},   {0x1BED, 0x1BED},
    {0x1BEF, 0x1BF1},   {0x1C2C, 0x1C33},   {0x1C36, 0x1C37},   {0x1CD0, 0x1CD2},
    {0x1CD4, 0x1CE0},   {0x1CE2, 0x1CE8},   {0x1CED, 0x1CED},   {0x1CF4, 0x1CF4},
    {0x1CF8, 0x1CF9},   {0x1DC0, 0x1DFF},   {0x200B, 0x200F},   {0x202A, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0x20D0, 0x20F0},   {0x2CEF, 0x2CF1},
    {0x2D7F, 0x2D7F},   {0x2DE0, 0x2DFF},   {0x302A, 0x302D},   {0x3099, 0x309A},
    {0xA66F, 0xA672},   {0xA674, 0xA67D},   {0xA69E, 0xA69F},   {0xA6F0, 0xA6F1},
    {0xA802, 0xA802},   {0xA806, 0xA806},   {0xA80B, 0xA80B},   {0xA825, 0xA826},
    {0xA82C, 0xA82C},   {0xA8C4, 0xA8C5},   {0xA8E0, 0xA8F1},   {0xA8FF, 0xA8FF},
    {0xA926, 0xA92D},   {0xA947, 0xA951},   {0xA980, 0xA982},   {0xA9B3, 0xA9B3},
    {0xA9B6, 0xA9B9},   {0xA9BC, 0xA9BD},   {0xA9E5, 0xA9E5},   {0xAA29, 0xAA2E},
    {0xAA31, 0xAA32},   {0xAA35, 0xAA36},   {0xAA43, 0xAA43},   {0xAA4C, 0xAA4C},
    {0xAA7C, 0xAA7C},   {0xAAB0, 0xAAB0},   {0xAAB2, 0xAAB4},   {0xAAB7, 0xAAB8},
    {0xAABE, 0xAABF},   {0xAAC1, 0xAAC1},   {0xAAEC, 0xAAED},   {0xAAF6, 0xAAF6},
    {0xABE5, 0xABE5},   {0xABE8, 0xABE8},   {0xABED, 0xABED},   {0xD7B0, 0xD7FF},
    {0xFB1E, 0xFB1E},   {0xFE00, 0xFE0F},   {0xFE20, 0xFE2F},   {0xFEFF, 0xFEFF},
    {0xFFF9, 0xFFFB},   {0x101FD, 0x101FD}, {0x102E0, 0x102E0}, {0x10376, 0x1037A},
    {0x10A01, 0x10A0F}, {0x10A38, 0x10A3F}, {0x10AE5, 0x10AE6}, {0x10D24, 0x10D27},
    {0x10EAB, 0x10EAC}, {0x10F46, 0x10F50}, {0x11001, 0x11001}, {0x11038, 0x11046},
    {0x1107F, 0x11081}, {0x110B3, 0x110B6}, {0x110B9, 0x110BA}, {0x110BD, 0x110BD},
    {0x11100, 0x11102}, {0x11127, 0x1112B}, {0x1112D, 0x11134}, {0x11173, 0x11173},
    {0x11180, 0x11181}, {0x111B6, 0x111BE}, {0x1122F, 0x11231}, {0x11234, 0x11237},
    {0x1133B, 0x1133C}, {0x11340, 0x11340}, {0x11366, 0x11374}, {0x11438, 0x1143F},
    {0x11442, 0x11444}, {0x11446, 0x11446}, {0x114B3, 0x114B8}, {0x115B2, 0x115B5},
    {0x115BC, 0x115BD}, {0x115BF, 0x115C0}, {0x11633, 0x1163A}, {0x1163D, 0x1163D},
    {0x1163F, 0x11640}, {0x116AB, 0x116AB}, {0x116AD, 0x116AD}, {0x116B0, 0x116B5},
    {0x116B7, 0x116B7}, {0x1171D, 0x1171F}, {0x11722, 0x11725}, {0x11727, 0x1172B},
    {0x16AF0, 0x16AF4}, {0x16B30, 0x16B36}, {0x16F8F, 0x16F92}, {0x1BC9D, 0x1BC9E},
    {0x1BCA0, 0x1BCA3}, {0x1D167, 0x1D169}, {0x1D173, 0x1D182}, {0x1D185, 0x1D18B},
    {0x1D1AA, 0x1D1AD}, {0x1D242, 0x1D244}, {0x1E000, 0x1E02A}, {0x1E130, 0x1E136},
    {0x1E2EC, 0x1E2EF}, {0x1E8D0, 0x1E8D6}, {0x1E944, 0x1E94A}, {0x1F3FB, 0x1F3FF},
    {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xE0100, 0xE01EF},
};

// East Asian Wide and Fullwidth characters, and the emoji shown as pictures by default.
constexpr Range kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
    {0x23F0, 0x23F0},   {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},
    {0x2648, 0x2653},   {0x267F, 0x267F},   {0x2693, 0x2693},   {0x26A1, 0x26A1},
    {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26CE, 0x26CE},
    {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},
    {0x2728, 0x2728},   {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},
    {0x2757, 0x2757},   {0x2795, 0x2797},   {0x27B0, 0x27B0},   {0x27BF, 0x27BF},
    {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x2E80, 0x303E},
    {0x3041, 0x3247},   {0x3250, 0x4DBF},   {0x4E00, 0xA4CF},   {0xA960, 0xA97F},
    {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},
    {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4}, {0x16FF0, 0x16FF1},
    {0x17000, 0x18CD5}, {0x18D00, 0x18D08}, {0x1AFF0, 0x1B2FF}, {0x1F004, 0x1F004},
    {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F202},
    {0x1F210, 0x1F23B}, {0x1F240, 0x1F248}, {0x1F250, 0x1F251}, {0x1F260, 0x1F265},
    {0x1F300, 0x1F320}, {0x1F32D, 0x1F335}, {0x1F337, 0x1F37C}, {0x1F37E, 0x1F393},
    {0x1F3A0, 0x1F3CA}, {0x1F3CF, 0x1F3D3}, {0x1F3E0, 0x1F3F0}, {0x1F3F4, 0x1F3F4},
    {0x1F3F8, 0x1F3FA}, {0x1F400, 0x1F43E}, {0x1F440, 0x1F440}, {0x1F442, 0x1F4FC},
    {0x1F4FF, 0x1F53D}, {0x1F54B, 0x1F54E}, {0x1F550, 0x1F567}, {0x1F57A, 0x1F57A},
    {0x1F595, 0x1F596}, {0x1F5A4, 0x1F5A4}, {0x1F5FB, 0x1F64F}, {0x1F680, 0x1F6C5},
    {0x1F6CC, 0x1F6CC}, {0x1F6D0, 0x1F6D2}, {0x1F6D5, 0x1F6D7}, {0x1F6DC, 0x1F6DF},
    {0x1F6EB, 0x1F6EC}, {0x1F6F4, 0x1F6FC}, {0x1F7E0, 0x1F7EB}, {0x1F7F0, 0x1F7F0},
    {0x1F90C, 0x1F93A}, {0x1F93C, 0x1F945}, {0x1F947, 0x1F9FF}, {0x1FA70, 0x1FAFF},
    {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

template <size_t N>
bool in_table(const Range (&table)[N], char32_t cp) {
  // Finds the first range starting after cp, so only the one before it can hold cp: U+0301 lands
  // on the row starting at U+0483 and is found in the row before, 0300 to 036F. When cp precedes
  // the whole table there is no earlier row, hence the test for begin before std::prev.
  const Range* r = std::upper_bound(std::begin(table), std::end(table), cp,
                                    [](char32_t c, const Range& x) { return c < x.first; });
  return r != std::begin(table) && cp <= std::prev(r)->last;
}

constexpr char32_t kZeroWidthJoiner = 0x200D;

bool is_regional_indicator(char32_t cp) { return cp >= 0x1F1E6 && cp <= 0x1F1FF; }

// The columns of one character; `after_joiner` when it follows a zero width joiner, which
// makes it part of the picture before it.
size_t char_width(char32_t cp, bool after_joiner) {
  // Tested before the wide table because the two overlap: the combining marks U+302A to U+302D and
  // U+3099 to U+309A also lie inside wide ranges and would otherwise take two columns.
  if (after_joiner || cp == kZeroWidthJoiner || in_table(kZeroWidth, cp)) return 0;
  return in_table(kWide, cp) ? 2 : 1;
}

}  // namespace

size_t display_width(std::string_view s) {
  size_t width = 0;
  bool after_joiner = false;
  for (size_t i = 0; i < s.size();) {
    const Char c = char_at(s, i);
    // An emoji, a joiner and a second emoji add 2, 0 and 0 columns, since the joiner draws the
    // second into the first. Each of a flag's two regional indicators is in neither table and adds
    // 1, giving the flag its 2.
    width += c.valid ? char_width(c.cp, after_joiner) : 1;
    after_joiner = c.cp == kZeroWidthJoiner;
    i += c.bytes.size();
  }
  return width;
}

// Measures first, then copies whole characters while one column stays free for the ellipsis. At 4
// columns "abcdef" becomes "abc…", while three wide characters become one and the ellipsis, as a
// second would need 5. Text that fits comes back byte for byte; only when cut are ill-formed bytes
// replaced.
std::string fit_width(std::string_view s, size_t columns) {
  if (display_width(s) <= columns) return std::string(s);
  // Must precede the loop: columns - 1 is unsigned and would wrap at 0.
  if (columns == 0) return "";
  std::string out;
  size_t width = 0;
  bool after_joiner = false;
  for (size_t i = 0; i < s.size();) {
    const Char c = char_at(s, i);
    std::string_view piece = c.bytes;
    size_t w = c.valid ? char_width(c.cp, after_joiner) : 1;
    // Two regional indicators are one flag: kept or cut together.
    if (is_regional_indicator(c.cp) && i + piece.size() < s.size()) {
      // Pairing runs from the left, as piece then covers both and i passes over them: of three
      // indicators in a row, the third stands alone.
      if (const Char next = char_at(s, i + piece.size()); is_regional_indicator(next.cp))
        piece = s.substr(i, piece.size() + next.bytes.size()), w += 1;
    }
    // A character that takes columns starts a new one: stop when it and "…" do not fit.
    if (w > 0 && width + w > columns - 1) break;
    if (c.valid)
      out.append(piece);
    else
      append_utf8(out, c.cp);
    // Zero-width characters add nothing and never trigger the stop, so marks following the last
    // kept character are copied too.
    width += w;
    after_joiner = c.cp == kZeroWidthJoiner;
    i += piece.size();
  }
  return out + "\u2026";
}

}  // namespace kiv::text
