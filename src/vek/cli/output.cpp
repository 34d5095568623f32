/*
 * Renders alarms and rows for standard output, as aligned text or JSON. The table builder returns
 * its text for the caller to write, while the two print functions write their own and return exit
 * code 0. A dry-run plan and a newly made alarm go through the same JSON builder, so they share
 * its keys; the plan passes no id and adds its list of times.
 */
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

std::string table_text(std::vector<std::vector<std::string>> table, size_t whole) {
  // The first row sets the number of columns, so no later row may have more cells than it.
  std::vector<size_t> width(table.empty() ? 0 : table[0].size(), 0);
  for (auto& row : table)
    for (size_t i = 0; i + 1 < row.size(); ++i) {
      // Cut before measuring: no cell is then wider than its column, and the unsigned subtraction
      // in the padding below cannot wrap. Cells of 3 and 7 columns give a width of 7, so the first
      // is followed by 7 - 3 + 2 = 6 spaces and the second by 2.
      if (i != whole) row[i] = text::fit_width(row[i], kMaxColumn);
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
  o["zone"] = a.calendar && !a.calendar->zone.empty() ? ojson(a.calendar->zone) : ojson();
  return o;
}

int print_plan(const std::string& agent, const new_alarm::Alarm& alarm, size_t count, bool json) {
  std::vector<int64_t> times;
  if (alarm.calendar) {
    times = when::occurrences(*alarm.calendar, alarm.epoch, count);
  } else {
    // A one-shot alarm gives its epoch alone. From 1000 with a period of 300 and a count of 3, the
    // times are 1000, 1300 and 1600; a sum that overflows ends the list early.
    for (int64_t e = alarm.epoch; times.size() < (alarm.every ? count : 1);) {
      times.push_back(e);
      if (!alarm.every || __builtin_add_overflow(e, *alarm.every, &e)) break;
    }
  }
  const std::string words = repeat_words(alarm);
  if (json) {
    ojson o = alarm_json(agent, alarm, std::nullopt);
    ojson next = ojson::array();
    for (int64_t e : times) next.push_back({{"epoch", e}, {"time", trace::local_datetime(e)}});
    o["next"] = std::move(next);
    os::write_stdout(o.dump() + "\n");
    return 0;
  }
  std::string out;
  for (int64_t e : times) {
    out += fmt::format("{} {}", e, trace::local_datetime(e));
    if (!words.empty()) out += " " + words;
    out += "\n";
  }
  os::write_stdout(out);
  return 0;
}

int print_alarm(const std::string& agent, const new_alarm::Alarm& alarm,
                const std::optional<std::string>& id, bool json) {
  if (json) {
    os::write_stdout(alarm_json(agent, alarm, id).dump() + "\n");
    return 0;
  }
  std::string line = fmt::format("{} {}", alarm.epoch, trace::local_datetime(alarm.epoch));
  if (id) line += " " + *id;
  os::write_stdout(line + "\n");
  return 0;
}

}  // namespace kiv::cli
