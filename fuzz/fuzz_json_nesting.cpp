// The nesting check that guards every JSON parse: for any text the JSON reader accepts, the
// check passes exactly at the document's real depth and fails one level below it.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>
#include <vector>

#include "common/text.hpp"

namespace {

// Depth of arrays and objects, worked out without recursion.
int depth_of(const nlohmann::json& doc) {
  int deepest = 0;
  std::vector<std::pair<const nlohmann::json*, int>> todo{{&doc, 0}};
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
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The JSON reader ends its input at a NUL byte; the check would count brackets after it.
  text = text.substr(0, text.find('\0'));
  // Only texts within a generous bound are parsed, so the reader's own recursion stays safe.
  if (!kiv::text::json_nesting_within(text, 2000)) return 0;
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return 0;
  const int depth = depth_of(doc);
  if (!kiv::text::json_nesting_within(text, depth)) __builtin_trap();
  if (depth > 0 && kiv::text::json_nesting_within(text, depth - 1)) __builtin_trap();
  return 0;
}
