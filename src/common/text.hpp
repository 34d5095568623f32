#pragma once
// Text as people see it: compared in any case, shown on a terminal without being obeyed, fitted
// to columns. The encodings themselves (UTF-8, UTF-16, paths) are the operating-system layer's:
// see common/os/utf.hpp and common/os/path.hpp.

#include <cstddef>
#include <string>
#include <string_view>

namespace kiv::text {

// ASCII lower case, other bytes unchanged.
std::string ascii_lower(std::string_view s);

// For comparing texts in any case: each capital letter of the alphabets with case (Latin and
// its extensions, Greek, Cyrillic, Armenian, Georgian, fullwidth forms...) as its small letter,
// final sigma as sigma, capital sharp s as sharp s; bytes that are not UTF-8 unchanged.
std::string fold_case(std::string_view s);

// The characters other than C0 controls and DEL that a terminal obeys rather than shows: the
// C1 controls (U+0080 to U+009F: CSI, OSC, NEL...) and the bidirectional overrides, embeddings
// and isolates that reorder the text after them (U+202A to U+202E, U+2066 to U+2069).
constexpr bool is_terminal_control(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9f) || (cp >= 0x202a && cp <= 0x202e) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

// A text on one line, shown and never obeyed by a terminal: as UTF-8 (see os::lossy_utf8), with
// line breaks and tabs as \n \r \t, other C0 controls and DEL as \xNN, and the characters of
// is_terminal_control and the line and paragraph separators (U+2028, U+2029) as \uNNNN.
std::string escape_controls(std::string_view s);

// Columns a terminal gives the text: two for East Asian wide and fullwidth characters and for
// emoji, none for combining marks, joiners and variation selectors, one for the rest. An
// ill-formed sequence takes one column, as the U+FFFD it is shown as (see os::Utf8Char).
size_t display_width(std::string_view s);

// The text cut to at most `columns` columns, ending in "…" when it was cut (never inside a
// character, nor between a character and its combining marks).
std::string fit_width(std::string_view s, size_t columns);

}  // namespace kiv::text
