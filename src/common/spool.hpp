#pragma once
// The per-agent SQLite message spool: <base>/<id>/spool.db.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/error.hpp"
#include "common/sqlite_db.hpp"

namespace kiv::spool {

namespace fs = std::filesystem;

// What a row stands for, as the code that stored it says: the text alone never decides it.
inline constexpr std::string_view kKindAlarm = "alarm";  // a firing of one of the agent's alarms

struct SpoolRow {
  int64_t id = 0;
  std::string from_id;
  std::string body;
  int64_t created_at = 0;
  std::string kind;  // kKindAlarm, or empty for a message
};

Result<db::Database> open_spool(std::string_view id, const fs::path& base);
Result<> purge_expired(db::Database& conn);

// Stores an undelivered message and then writes <base>/<target>/.has-messages.
Result<> spool_message(std::string_view target, std::string_view from_id, std::string_view body,
                       const fs::path& base);
// The same on a connection the caller keeps open; the caller writes the marker.
Result<> spool_message(db::Database& conn, std::string_view from_id, std::string_view body);
Result<int64_t> count_pending(std::string_view id, const fs::path& base);
// Like the takes but marks nothing.
Result<std::vector<SpoolRow>> peek_undelivered(std::string_view id, const fs::path& base);

// The same operations on a connection the caller keeps open: the poll loop keeps its own
// spool open across turns instead of opening it on every turn.
Result<int64_t> count_pending(db::Database& conn);

// Which undelivered rows a delivery takes.
enum class Selection {
  pending,          // not deferred (idle delivery)
  all_undelivered,  // deferred ones too (the five-minute timeout, a message received while idle)
};

// Up to `limit` undelivered rows of `which` in id order (0: no limit), leaving out the ids in
// `skip`; nothing is marked. The poll loop prints them and then calls mark_delivered, so that
// a crash between the two prints a message again rather than losing it.
Result<std::vector<SpoolRow>> collect_undelivered(db::Database& conn, Selection which, size_t limit,
                                                  const std::vector<int64_t>& skip);
// Marks the rows delivered in one transaction: all of them or, on an error, none.
Result<> mark_delivered(db::Database& conn, const std::vector<int64_t>& ids);

// A message to store.
struct NewMessage {
  std::string from_id;
  std::string body;
};
// Stores the messages undelivered in one transaction (all or none), then writes
// <base>/<target>/.has-messages.
Result<> spool_messages(std::string_view target, const std::vector<NewMessage>& messages,
                        const fs::path& base);

// A message that must be stored exactly once, even when the same request is repeated after a
// crash: `after` is last_row_id as it was before the first attempt.
struct OnceMessage {
  std::string body;
  int64_t after = 0;
};
// In one transaction: for each distinct (body, after), stores as many copies from `from_id`,
// of kind `kind`, as are asked for, less those that rows with that sender, kind and body and
// an id above `after` already hold. Returns how many rows it inserted.
Result<size_t> spool_once(db::Database& conn, std::string_view from_id,
                          const std::vector<OnceMessage>& messages, std::string_view kind);

// One occurrence of an alarm to store exactly once: `key` names it (its alarm's id and due
// time) for as long as the alarm stays in the pulse file.
struct Occurrence {
  std::string key;
  std::string body;
};
// In one transaction: forgets the stored keys that `live` (the keys of every alarm the pulse
// file holds now) does not hold (left by a process that died before it forgot them), then
// stores, from `from_id` and of kind `kind`, the body of
// each occurrence whose key is not stored yet, and its key. Returns how many it stored. A key
// stays stored until its alarm has left the pulse file, so firing the same occurrence again
// (after a crash before the file was rewritten) stores nothing.
Result<size_t> spool_occurrences(db::Database& conn, std::string_view from_id,
                                 const std::vector<Occurrence>& due,
                                 const std::vector<std::string>& live, std::string_view kind);

// The occurrence keys the spool of `target` holds (see spool_occurrences): none when it has no
// spool yet or has never stored one; an error when its spool cannot be read.
Result<std::unordered_set<std::string>> stored_occurrences(std::string_view target,
                                                           const fs::path& base);

// Forgets the keys of occurrences whose alarms have left the pulse file, in one transaction,
// which also marks the rows `delivered` delivered (those the agent printed while the file was
// being rewritten): one write to the spool for both.
Result<> forget_occurrences(db::Database& conn, const std::vector<std::string>& keys,
                            const std::vector<int64_t>& delivered = {});

// Writes the empty .has-messages marker into <base>/<target>; failures are ignored.
void touch_has_messages(std::string_view target, const fs::path& base);
// The same, to the marker's path as the caller knows it already (the loop's own).
void touch_has_messages(const fs::path& marker);

// The statements the loop runs on its own spool (purge, count, collect, mark, and the firing
// checks), for tests of their query plans.
std::vector<std::string_view> queries_of_a_turn();

// count_pending against a given "now" (epoch seconds).
Result<int64_t> count_pending(db::Database& conn, int64_t now);

// "__REPLY_TO__:<from>\n<body>", or the bare body when there is no sender.
std::string with_sender_marker(std::string_view from_id, std::string_view body);

}  // namespace kiv::spool
