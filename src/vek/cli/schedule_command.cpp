// vek schedule <id> <when> <message | -> [--every PERIOD] [--on DAYS] [--allow-past]
//              [--dry-run [--now EPOCH] [--next N]] [--json]
#include <fmt/format.h>

#include <memory>

#include "common/os/files.hpp"
#include "vek/alarms/new_alarm.hpp"
#include "vek/cli/command.hpp"
#include "vek/cli/output.hpp"
#include "vek/when/when.hpp"

namespace kiv::cli {
namespace {

// The rule of `--on`: weekdays every day or week, or days of the month every month (or every
// `--every` months), with what `--every` gave.
Result<when::Calendar> on_days(const std::string& on, std::optional<int64_t> every,
                               const std::optional<when::Calendar>& calendar) {
  // Weekdays are tried first, and only text that is not weekdays is read as days of the month. A
  // weekday rule is a step of one day limited to the named days, which is why a calendar period
  // with a count other than 1, or one in months, cannot be combined with it.
  if (auto days = when::parse_weekdays(on)) {
    if (every || (calendar && (calendar->n != 1 || calendar->unit == when::Unit::months)))
      return std::unexpected(Error(
          "--on with weekdays repeats every week on its days: it goes with no --every, or with "
          "--every 1d or 1w"));
    return when::Calendar{.n = 1, .unit = when::Unit::days, .days = *days};
  }
  auto mdays = when::parse_month_days(on);
  if (!mdays)
    return std::unexpected(Error(fmt::format(
        "invalid --on '{}': write weekdays (mon-fri, sat,sun, weekdays, weekends) or days of "
        "the month (1,15, 1-5, last)",
        on)));
  if (every || (calendar && calendar->unit != when::Unit::months))
    return std::unexpected(Error(
        "--on with days of the month repeats every month on them: it goes with no --every, or "
        "with --every in months or years (1mo, 3mo, 1y)"));
  // The count given by --every carries over: `--every 3mo --on 1,15` gives n = 3 with days 1 and
  // 15, and --on alone gives n = 1.
  return when::Calendar{
      .n = calendar ? calendar->n : 1, .unit = when::Unit::months, .mdays = *mdays};
}

}  // namespace

// Declares the options and returns handlers that read them later, once the parser has filled them
// in. The work is in the run handler: it settles the time, then the repeat rule, then moves the
// time on to that rule, and only then shows or stores the alarm.
Command schedule_command(CLI::App& app, const Streams& streams) {
  struct Options {
    std::string id, when, message;
    bool allow_past = false;
    std::optional<std::string> every, on;
    bool dry_run = false;
    std::optional<int64_t> now;
    size_t next = 5;
    bool json = false;
  };
  // The parser writes into these fields after this function has returned, and the handlers read
  // them later still, so each handler holds a share of the object to keep it alive.
  auto o = std::make_shared<Options>();
  auto* cmd = app.add_subcommand("schedule", "Append an alarm to an agent's pulse file");
  cmd->add_option("id", o->id, "Agent id")->required();
  cmd->add_option("when", o->when,
                  "+90s, +5m, +1h30m, +1w or now + 5 minutes from now; now + 1 month, now + 1 "
                  "year (the same date and clock time then); 18:00, 9am, 6:30pm, noon, "
                  "midnight or teatime for the next time the clock shows it; a day with the time "
                  "before or after it: today 18:00, tomorrow 9:00, 9am tomorrow, fri 17:30, "
                  "18:00 fri; Dec 24, 24 Dec, Dec 24 2027, Dec 24 6pm, 6pm 24 Dec 2027 (without "
                  "a year, the next one); 2026-12-24, 2026-12-24 18:00[:SS] (local, or with Z, "
                  "+01:00, +0100, +01), 2026-12-24 6pm; @N epoch seconds (N alone from "
                  "1000000000 on)")
      ->required();
  cmd->add_option("message", o->message, "Alarm text; - reads it from standard input")->required();
  cmd->add_flag("--allow-past", o->allow_past,
                "Take a time more than a minute in the past (the alarm fires at once)");
  cmd->add_option("--every", o->every,
                  "Repeat: 90s, 5m, 1h30m are fixed periods; 1d, 2d, 1w, 1mo, 1y follow "
                  "the calendar of the zone it is made in (the same clock time, daylight "
                  "saving or not; a day a month lacks is passed over)");
  cmd->add_option("--on", o->on,
                  "Repeat on these days at the time of <when>: weekdays (mon-fri, sat,sun, "
                  "weekdays, weekends) every week, or days of the month (1,15, 1-5, last) "
                  "every month");
  auto* dry_run = cmd->add_flag("--dry-run", o->dry_run,
                                "Show when it would fire (and how it repeats); schedule nothing");
  // Tied to --dry-run, so an alarm that is really scheduled is reckoned from the actual clock.
  cmd->add_option("--now", o->now,
                  "With --dry-run: work <when> out as if it were this moment (epoch seconds), "
                  "to see what the same words mean on another day")
      ->needs(dry_run);
  cmd->add_option("--next", o->next,
                  "With --dry-run: how many occurrences of a repeat to show (default 5)")
      ->check(CLI::Range(size_t{1}, size_t{1000}))
      ->needs(dry_run);
  cmd->add_flag("--json", o->json, "Print the alarm as a JSON object");

  Command c;
  c.app = cmd;
  c.ids = [o] { return std::vector<std::string>{o->id}; };
  // A dry run only reads the clock: it needs no home, not even one that can be named.
  c.home = [o] { return o->dry_run ? std::nullopt : std::optional(vekery::HomeUse::make); };
  c.run = [o, streams](const std::filesystem::path& home) -> int {
    const int64_t now = o->now.value_or(new_alarm::now_secs());
    auto epoch = alarm_time(o->when, now, o->allow_past, "alarm not scheduled");
    if (!epoch) return kUsageError;
    // At most one of these two is set when the alarm is built: a fixed period fills `every`, a
    // calendar one fills `calendar`, and on_days refuses a fixed period instead of mixing them.
    // With neither, the alarm fires once.
    std::optional<int64_t> every;
    std::optional<when::Calendar> calendar;
    if (o->every) {
      auto period = when::parse_period(*o->every);
      if (!period)
        return usage(
            fmt::format("invalid period '{}': {}; expected a fixed period as 90s, 5m, "
                        "1h30m or plain seconds, or a calendar one as 1d, 2d, 1w, 1mo, 1y",
                        *o->every, period.error()));
      if (auto* fixed = std::get_if<when::FixedPeriod>(&*period))
        every = fixed->seconds;
      else
        calendar = std::get<when::Calendar>(*period);
    }
    if (o->on) {
      auto on = on_days(*o->on, every, calendar);
      if (!on) return usage(on.error().message);
      // This replaces the calendar that --every gave, and on_days builds its rule without a zone,
      // so the zone must be set after this step.
      calendar = std::move(*on);
    }
    // The series keeps the zone it is made in, wherever its agent runs.
    if (calendar) calendar->zone = when::zone_of_new_rule();
    if (calendar) {
      // The time asked for may fall on a day the rule leaves out. With a <when> on a Friday and
      // `--on mon`, the first alarm moves to a Monday, so the epoch shown or stored is one the
      // rule itself gives.
      auto first = when::first_on_calendar(*calendar, *epoch);
      if (!first) return usage("alarm not scheduled: its first day is after the year 9999");
      *epoch = *first;
    }
    new_alarm::Alarm alarm{.epoch = *epoch, .every = every, .calendar = calendar};
    alarm.message = o->message;
    // Must come before anything that uses `home`, which is an empty path on a dry run because the
    // home handler named none. Standard input is not read either, so a message of "-" is shown as
    // it was typed.
    if (o->dry_run) return print_plan(o->id, alarm, o->next, o->json);
    if (o->message == "-") {
      // Read only after the time and the rule have been accepted, so a mistake in either is
      // reported without waiting for input. A failure here ends with 1, not the usage code.
      auto text = stdin_text(streams, "alarm text", os::kMaxReadBytes);
      if (!text) return 1;
      alarm.message = std::move(*text);
    }
    // Success yields the new alarm's id, which print_alarm then shows with the same epoch that was
    // stored, including any move to the rule's first day.
    auto made = new_alarm::schedule_alarm_checked(vekery::agent_paths(home, o->id), alarm.epoch,
                                                  alarm.message, every, calendar);
    if (!made) {
      os::write_stderr(fmt::format("vek: alarm not scheduled: {}\n", made.error()));
      return 1;
    }
    return print_alarm(o->id, alarm, *made, o->json);
  };
  return c;
}

}  // namespace kiv::cli
