#pragma once
// UTF-8 and UTF-16, the two texts the system's interfaces pass: kiv's own text and a POSIX
// name are bytes meant as UTF-8, a Windows name or command line is UTF-16. Every walk over
// either text, here and above, reads it with next_code_point, so that validation, repair,
// conversion, width and folding agree on where a character starts and what a broken
// sequence is.

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

namespace kiv::os {

// One character read from UTF-8: its code point and the bytes it was read from. An ill-formed
// sequence (a stray continuation byte, an overlong form, a surrogate, a value above U+10FFFF, a
// sequence cut short) reads as U+FFFD over its maximal subpart, the longest start of a
// well-formed sequence there and at least one byte, with `valid` false: the replacement
// Unicode recommends, which any other reader that follows it repairs the same way.
struct Utf8Char {
  char32_t cp;
  std::string_view bytes;
  bool valid;
};

// The character at the start of `text`, which is not empty.
Utf8Char next_code_point(std::string_view text);

// The characters of a UTF-8 text in order, as next_code_point reads them: `for (Utf8Char c :
// Utf8Chars(text))`.
class Utf8Chars {
 public:
  explicit Utf8Chars(std::string_view text) : text_(text) {}

  class iterator {
   public:
    using value_type = Utf8Char;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    explicit iterator(std::string_view rest) : rest_(rest) { read(); }
    const Utf8Char& operator*() const { return char_; }
    iterator& operator++() {
      rest_.remove_prefix(char_.bytes.size());
      read();
      return *this;
    }
    void operator++(int) { ++*this; }
    bool operator==(std::default_sentinel_t) const { return rest_.empty(); }

   private:
    void read() {
      if (!rest_.empty()) char_ = next_code_point(rest_);
    }
    std::string_view rest_;
    Utf8Char char_{};
  };

  iterator begin() const { return iterator(text_); }
  std::default_sentinel_t end() const { return {}; }

 private:
  std::string_view text_;
};

// One character read from UTF-16: its code point and how many units it took. An unpaired
// surrogate reads as U+FFFD over its one unit, with `valid` false.
struct Utf16Char {
  char32_t cp;
  size_t units;
  bool valid;
};

// The character at the start of `text`, which is not empty.
Utf16Char next_code_point(std::u16string_view text);

// The code point's UTF-8 bytes appended to `out`; `cp` is a scalar value (no surrogate, at
// most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool valid_utf8(std::string_view bytes);

// The bytes with every ill-formed sequence replaced by U+FFFD (see Utf8Char).
std::string lossy_utf8(std::string_view bytes);

// True when the units hold no unpaired surrogate, so that the text has a UTF-8 form.
bool valid_utf16(std::u16string_view units);

// UTF-8 to UTF-16; ill-formed input becomes U+FFFD as in lossy_utf8.
std::u16string to_utf16(std::string_view utf8);

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string from_utf16(std::u16string_view utf16);

}  // namespace kiv::os
