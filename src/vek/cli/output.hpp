#pragma once
// What the commands print of alarms and agents: aligned tables and JSON objects.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "vek/alarms/new_alarm.hpp"

namespace kiv::cli {

using ojson = nlohmann::ordered_json;

// Rows as columns two spaces apart, aligned by the columns a terminal gives their text. A cell
// wider than 40 columns, other than the last, is cut short with "…" rather than push the rest
// of its row (--json has it whole); the last column is never padded, so never cut.
std::string table_text(std::vector<std::vector<std::string>> table);

// How an alarm repeats, in words; empty for a one-shot alarm.
std::string repeat_words(const new_alarm::Alarm& a);

template <typename T>
ojson or_null(const std::optional<T>& v) {
  return v ? ojson(*v) : ojson();
}

// A time for scripts: epoch seconds under `name`, and the same instant as RFC 3339 in the local
// zone under "<name>_time".
void put_time(ojson& o, const std::string& name, std::optional<int64_t> epoch);

// One alarm as every command's --json shows it; `id` is null for one not made (a dry run).
ojson alarm_json(const std::string& agent, const new_alarm::Alarm& a,
                 const std::optional<std::string>& id);

// A new alarm (or, with no id, one a dry run would make): its time, its id and how it repeats,
// or its JSON object.
int print_alarm(const std::string& agent, const new_alarm::Alarm& alarm,
                const std::optional<std::string>& id, bool json);

}  // namespace kiv::cli
