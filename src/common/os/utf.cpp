/*
 * Decodes, checks, repairs and converts UTF-8 and UTF-16 text. The two next_code_point overloads
 * do the decoding; the checks and conversions walk the text with them, directly or through
 * Utf8Chars, and step on by the length each result reports. That length is at least one byte or
 * unit, so a walk over broken text still ends. A broken sequence arrives as U+FFFD with `valid`
 * false: the checks stop at it, the conversions write the U+FFFD.
 */
#include "common/os/utf.hpp"

namespace kiv::os {

// Collects the lead's own bits, then six more from each continuation byte: E2 82 AC gives 0x2,
// then 0x82 and at last 0x20AC.
Utf8Char next_code_point(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const auto broken = [&](size_t length) {
    return Utf8Char{0xFFFD, text.substr(0, length), false};
  };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, text.substr(0, 1), true};
  // The lead byte gives the length and the first bits; the second byte's range is narrower
  // after the leads whose full range would hold overlongs (E0, F0), surrogates (ED) or values
  // past U+10FFFF (F4), so that such a sequence breaks off as early as the second byte.
  size_t length;
  char32_t cp;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, cp = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return broken(1);  // a continuation byte, C0, C1 or F5 to FF: no sequence starts here
  }
  for (size_t k = 1; k < length; ++k) {
    if (k >= text.size()) return broken(k);
    const unsigned char b = byte(k);
    // The byte that fails is left out of the broken part, since it may start a character itself:
    // E2 82 41 reads as U+FFFD over two bytes, then as the letter A.
    if (b < low || b > high) return broken(k);
    cp = (cp << 6) | (b & 0x3F);
    low = 0x80, high = 0xBF;
  }
  return {cp, text.substr(0, length), true};
}

Utf16Char next_code_point(std::u16string_view text) {
  const char32_t unit = text[0];
  if (unit < 0xD800 || unit > 0xDFFF) return {unit, 1, true};
  // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A high surrogate with no low one
  // after it takes one unit, so that the unit that follows is read afresh.
  if (unit <= 0xDBFF && text.size() > 1 && text[1] >= 0xDC00 && text[1] <= 0xDFFF)
    return {0x10000 + ((unit - 0xD800) << 10) + (text[1] - 0xDC00), 2, true};
  return {0xFFFD, 1, false};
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

bool valid_utf8(std::string_view bytes) {
  for (const Utf8Char c : Utf8Chars(bytes))
    if (!c.valid) return false;
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const Utf8Char c : Utf8Chars(bytes)) {
    if (c.valid)
      out.append(c.bytes);
    else
      append_utf8(out, c.cp);
  }
  return out;
}

bool valid_utf16(std::u16string_view units) {
  while (!units.empty()) {
    const Utf16Char c = next_code_point(units);
    if (!c.valid) return false;
    units.remove_prefix(c.units);
  }
  return true;
}

std::u16string to_utf16(std::string_view utf8) {
  std::u16string out;
  // Room enough: a sequence of one to three bytes makes one unit, one of four makes two.
  out.reserve(utf8.size());
  for (const Utf8Char c : Utf8Chars(utf8)) {
    if (c.cp >= 0x10000) {
      const char32_t above = c.cp - 0x10000;
      out += static_cast<char16_t>(0xD800 + (above >> 10));
      out += static_cast<char16_t>(0xDC00 + (above & 0x3FF));
    } else {
      out += static_cast<char16_t>(c.cp);
    }
  }
  return out;
}

std::string from_utf16(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  while (!utf16.empty()) {
    const Utf16Char c = next_code_point(utf16);
    append_utf8(out, c.cp);
    utf16.remove_prefix(c.units);
  }
  return out;
}

}  // namespace kiv::os
