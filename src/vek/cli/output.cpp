#include "vek/cli/output.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/os/console.hpp"
#include "common/text.hpp"
#include "common/trace.hpp"
#include "vek/when/when.hpp"

namespace kiv::cli {
namespace {

// The widest a column other than the last may be, in terminal columns (an id of 200
// characters would push the rest of its row away).
constexpr size_t kMaxColumn = 40;

}  // namespace

std::string table_text(std::vector<std::vector<std::string>> table) {
  std::vector<size_t> width(table.empty() ? 0 : table[0].size(), 0);
  for (auto& row : table)
    for (size_t i = 0; i + 1 < row.size(); ++i) {
      row[i] = text::fit_width(row[i], kMaxColumn);
      width[i] = std::max(width[i], text::display_width(row[i]));
    }
  std::string out;
  for (const auto& row : table) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line += std::string(width[i] - text::display_width(row[i]) + 2, ' ');
    }
    out += line + "\n";
  }
  return out;
}

std::string repeat_words(const new_alarm::Alarm& a) {
  if (a.every) return "every " + when::exact_span(*a.every);
  if (a.calendar) return when::describe(*a.calendar, a.epoch);
  return "";
}

void put_time(ojson& o, const std::string& name, std::optional<int64_t> epoch) {
  o[name] = or_null(epoch);
  o[name + "_time"] = epoch ? ojson(trace::local_datetime(*epoch)) : ojson();
}

ojson alarm_json(const std::string& agent, const new_alarm::Alarm& a,
                 const std::optional<std::string>& id) {
  ojson o;
  o["agent"] = agent;
  o["id"] = or_null(id);
  o["epoch"] = a.epoch;
  o["time"] = trace::local_datetime(a.epoch);
  o["message"] = a.message;
  o["every"] = or_null(a.every);
  const std::string words = repeat_words(a);
  o["repeat"] = words.empty() ? ojson() : ojson(words);
  return o;
}

int print_alarm(const std::string& agent, const new_alarm::Alarm& alarm,
                const std::optional<std::string>& id, bool json) {
  if (json) {
    os::write_stdout(alarm_json(agent, alarm, id).dump() + "\n");
    return 0;
  }
  std::string line = fmt::format("{} {}", alarm.epoch, trace::local_datetime(alarm.epoch));
  if (id) line += " " + *id;
  // A dry run says how the alarm would repeat.
  if (!id && !repeat_words(alarm).empty()) line += " " + repeat_words(alarm);
  os::write_stdout(line + "\n");
  return 0;
}

}  // namespace kiv::cli
