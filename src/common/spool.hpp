#pragma once
// The per-agent SQLite message spool: <base>/<id>/spool.db.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/sqlite_db.hpp"

namespace kiv::spool {

namespace fs = std::filesystem;

struct PendingMessage {
  std::string from_id;
  std::string body;
  int64_t created_at = 0;
};

struct SpoolRow {
  int64_t id = 0;
  std::string from_id;
  std::string body;
  int64_t created_at = 0;
};

std::expected<db::Database, Error> open_spool(std::string_view id, const fs::path& base);
std::expected<void, Error> purge_expired(db::Database& conn);

// Stores an undelivered message and then writes <base>/<target>/.has-messages.
std::expected<void, Error> spool_message(std::string_view target, std::string_view from_id,
                                         std::string_view body, const fs::path& base);
std::expected<int64_t, Error> count_pending(std::string_view id, const fs::path& base);
// Undelivered, not deferred; marked delivered. Texts carry the sender marker.
std::expected<std::vector<std::string>, Error> take_pending(std::string_view id,
                                                            const fs::path& base);
// Every undelivered message, deferred ones included; marked delivered.
std::expected<std::vector<std::string>, Error> take_all_undelivered(std::string_view id,
                                                                    const fs::path& base);
std::expected<std::vector<PendingMessage>, Error> take_undelivered_records(std::string_view id,
                                                                           const fs::path& base);
// Like the takes but marks nothing.
std::expected<std::vector<SpoolRow>, Error> peek_undelivered(std::string_view id,
                                                             const fs::path& base);

// The same operations on a connection the caller keeps open: the poll loop keeps its own
// spool open across turns instead of opening it on every turn.
std::expected<int64_t, Error> count_pending(db::Database& conn);
std::expected<std::vector<std::string>, Error> take_pending(db::Database& conn);
std::expected<std::vector<std::string>, Error> take_all_undelivered(db::Database& conn);

// "__REPLY_TO__:<from>\n<body>", or the bare body when there is no sender.
std::string with_sender_marker(std::string_view from_id, std::string_view body);

}  // namespace kiv::spool
