// The depth rule that guards every JSON parse: for any text the JSON reader accepts,
// parse_json accepts it exactly at the document's real depth and refuses it, as nested too
// deeply, one level below; a text the reader refuses, parse_json refuses too.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_read.hpp"

namespace {

using json = nlohmann::json;

// Depth of arrays and objects, worked out without recursion.
int depth_of(const json& doc) {
  int deepest = 0;
  std::vector<std::pair<const json*, int>> todo{{&doc, 0}};
  while (!todo.empty()) {
    auto [node, depth] = todo.back();
    todo.pop_back();
    if (!node->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const auto& child : *node) todo.emplace_back(&child, depth + 1);
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The plain reader keeps its own nesting on the heap; only the tree it builds is recursive,
  // so it is built within a generous bound.
  const auto doc = kiv::text::parse_json<json>(text, {}, 2000);
  if (!doc) {
    if (doc.error().message == "nested too deeply") return 0;
    if (!json::parse(text.begin(), text.end(), nullptr, false).is_discarded()) __builtin_trap();
    if (kiv::text::parse_json<json>(text)) __builtin_trap();
    return 0;
  }
  const int depth = depth_of(*doc);
  const auto at_depth = kiv::text::parse_json<json>(text, {}, depth);
  if (!at_depth || *at_depth != *doc) __builtin_trap();
  if (depth > 0) {
    const auto below = kiv::text::parse_json<json>(text, {}, depth - 1);
    if (below || below.error().message != "nested too deeply") __builtin_trap();
  }
  return 0;
}
