#include "common/text.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace kiv::text {
namespace {

// Decodes one code point at s[i]; returns its length, or 0 when the sequence is ill-formed.
// On an ill-formed sequence `bad_len` holds the number of bytes to replace (maximal subpart).
size_t decode(std::string_view s, size_t i, char32_t& cp, size_t& bad_len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  bad_len = 1;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t len;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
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
    bad_len = k + 1;
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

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
    char32_t cp;
    size_t bad;
    const size_t n = decode(bytes, i, cp, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    char32_t cp;
    size_t bad;
    const size_t n = decode(bytes, i, cp, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::u16string to_utf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    char32_t cp;
    size_t bad;
    const size_t n = decode(utf8, i, cp, bad);
    if (n == 0) {
      cp = 0xFFFD;
      i += bad;
    } else {
      i += n;
    }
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
    int32_t by;
  };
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
  for (const auto& r : kPairs)
    if (c >= r.first && c <= r.last) return ((c - r.first) % 2 == 0) ? c + 1 : c;
  // The odd ones out.
  switch (c) {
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

std::string fold_case(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t bad;
    const size_t n = decode(s, i, cp, bad);
    if (n == 0) {  // not UTF-8: the bytes as they are
      out.append(s.substr(i, bad));
      i += bad;
      continue;
    }
    append_utf8(out, fold(cp));
    i += n;
  }
  return out;
}

std::string escape_controls(std::string_view s) {
  std::string out;
  for (unsigned char c : lossy_utf8(s)) {
    if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else if (c == '\t')
      out += "\\t";
    else if (c < 0x20 || c == 0x7f)
      out += fmt::format("\\x{:02x}", c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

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

}  // namespace kiv::text
