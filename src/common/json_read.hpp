#pragma once
// The one way kiv reads JSON: every reader of a file or a record parses through parse_json, so
// that each document it reads is held to the same depth.

#include <functional>
#include <string_view>

#include "common/error.hpp"

namespace kiv::text {

// Deepest nesting of arrays and objects accepted in any JSON this system reads; a deeper
// document counts as unparsable (the JSON tree is recursive, and stacks are small).
inline constexpr int kMaxJsonDepth = 64;

// The JSON text parsed into a `Json` (nlohmann::json or nlohmann::ordered_json). An error
// (`invalid_data`) when it does not parse, saying why, or when its arrays and objects nest
// deeper than `max_depth`: "nested too deeply". The limit is held by the parser's own callback,
// which sees each array and object open at its depth (the parser keeps its nesting on the heap,
// so reading a hostile text costs no stack): past the limit nothing more is built, and what is
// already built is dropped. `watch`, when given, sees every event the parser reports within the
// limit, with the depth and value the parser gives it; it cannot drop anything.
template <class Json>
Result<Json> parse_json(
    std::string_view text,
    const std::function<void(int, typename Json::parse_event_t, const Json&)>& watch = {},
    int max_depth = kMaxJsonDepth) {
  using Event = typename Json::parse_event_t;
  bool too_deep = false;
  const typename Json::parser_callback_t limit = [&](int depth, Event event, Json& parsed) {
    if ((event == Event::object_start || event == Event::array_start) && depth + 1 > max_depth)
      too_deep = true;
    if (too_deep) return false;
    if (watch) watch(depth, event, parsed);
    return true;
  };
  const auto nested_too_deeply = [] {
    return std::unexpected(Error(ErrorKind::invalid_data, "nested too deeply"));
  };
  try {
    Json doc = Json::parse(text.begin(), text.end(), limit);
    if (too_deep) return nested_too_deeply();
    return doc;
  } catch (const typename Json::exception& e) {
    // A text that breaks off after going too deep (the parser reads on to its end) counts as
    // too deep, as one that goes too deep and then ends well.
    if (too_deep) return nested_too_deeply();
    return std::unexpected(Error(ErrorKind::invalid_data, e.what()));
  }
}

}  // namespace kiv::text
