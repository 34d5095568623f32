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
// of its row (--json has it whole); the last column is never padded, so never cut, nor is
// `whole` (a column of this program's own words, such as a repeat and its zone).
std::string table_text(std::vector<std::vector<std::string>> table,
                       size_t whole = static_cast<size_t>(-1));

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

// A dry run's plan: the alarm's first time and, for a repeat, the next ones, `count` in all;
// one a line (epoch, local time, the rule in words), or a JSON object with them in "next".
int print_plan(const std::string& agent, const new_alarm::Alarm& alarm, size_t count, bool json);
// A new alarm: its time, its id and how it repeats, or its JSON object.
int print_alarm(const std::string& agent, const new_alarm::Alarm& alarm,
                const std::optional<std::string>& id, bool json);

}  // namespace kiv::cli
