#include "common/spool.hpp"

#include <fstream>

#include "common/clock.hpp"
#include "common/text.hpp"
#include "common/vekery.hpp"

namespace kiv::spool {
namespace {

constexpr const char* kCreate =
    "CREATE TABLE IF NOT EXISTS messages ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "from_id TEXT NOT NULL, "
    "body TEXT NOT NULL, "
    "created_at INTEGER NOT NULL, "
    "ttl_seconds INTEGER NOT NULL DEFAULT 0, "
    "delivered INTEGER NOT NULL DEFAULT 0, "
    "deferred INTEGER NOT NULL DEFAULT 0)";
constexpr const char* kAddDelivered =
    "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0";
constexpr const char* kAddDeferred =
    "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0";
constexpr const char* kHasNewColumns = "SELECT delivered, deferred FROM messages LIMIT 0";
constexpr const char* kPurge =
    "DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1";
constexpr const char* kInsert =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
    "VALUES (?1, ?2, ?3, ?4, 0)";
constexpr const char* kCount =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";
constexpr const char* kSelectPending =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 AND deferred = 0 ORDER BY id ASC";
constexpr const char* kSelectAll =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC";
constexpr const char* kSelectRecords =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC";
constexpr const char* kMark = "UPDATE messages SET delivered = 1 WHERE id = ?1";

// Opens, purges and collects every readable row of `select`; rows that do not decode are
// skipped and a failure while stepping ends the collection early.
std::expected<std::vector<SpoolRow>, Error> collect(db::Database& conn, const char* select,
                                                    bool with_created_at) {
  if (auto p = purge_expired(conn); !p) return std::unexpected(p.error());
  auto st = conn.prepare(select);
  if (!st) return std::unexpected(st.error());
  std::vector<SpoolRow> rows;
  while (st->step() == db::Step::row) {
    if (!st->is_integer(0) || !st->is_text(1) || !st->is_text(2) ||
        (with_created_at && !st->is_integer(3)))
      continue;
    SpoolRow row{st->integer(0), st->text(1), st->text(2), with_created_at ? st->integer(3) : 0};
    if (!text::valid_utf8(row.from_id) || !text::valid_utf8(row.body)) continue;
    rows.push_back(std::move(row));
  }
  return rows;
}

// The shared take: collect, then mark each row delivered and convert it.
template <typename Out, typename Convert>
std::expected<std::vector<Out>, Error> take(db::Database& conn, const char* select,
                                            bool with_created_at, Convert convert) {
  auto rows = collect(conn, select, with_created_at);
  if (!rows) return std::unexpected(rows.error());
  auto mark = conn.prepare(kMark);
  if (!mark) return std::unexpected(mark.error());
  std::vector<Out> out;
  out.reserve(rows->size());
  for (auto& row : *rows) {
    mark->reset();
    if (auto r = mark->bind(1, row.id).run(); !r) return std::unexpected(r.error());
    out.push_back(convert(row));
  }
  return out;
}

std::string marked(const SpoolRow& r) { return with_sender_marker(r.from_id, r.body); }

}  // namespace

std::string with_sender_marker(std::string_view from_id, std::string_view body) {
  if (from_id.empty()) return std::string(body);
  std::string out = "__REPLY_TO__:";
  out.append(from_id).append("\n").append(body);
  return out;
}

std::expected<db::Database, Error> open_spool(std::string_view id, const fs::path& base) {
  if (auto problem = vekery::agent_id_problem(id))
    return std::unexpected(invalid_agent_id(*problem));
  const fs::path folder = base / text::utf8_path(id);
  std::error_code ec;
  if (!fs::exists(folder, ec)) {
    fs::create_directories(folder, ec);
    if (ec && !fs::is_directory(folder)) return std::unexpected(Error{ec.value(), ec.message()});
  }
  auto conn = db::Database::open(folder / "spool.db");
  if (!conn) return conn;
  if (auto r = conn->exec(kCreate); !r) return std::unexpected(r.error());
  // Spools made by older versions lack the two newer columns. Preparing a statement that names
  // them tells, without the cost of two failing ALTERs on every open of a current spool.
  if (!conn->prepare(kHasNewColumns)) {
    (void)conn->exec(kAddDelivered);
    (void)conn->exec(kAddDeferred);
  }
  return conn;
}

std::expected<void, Error> purge_expired(db::Database& conn) {
  auto st = conn.prepare(kPurge);
  if (!st) return std::unexpected(st.error());
  return st->bind(1, epoch_now_secs()).run();
}

std::expected<void, Error> spool_message(std::string_view target, std::string_view from_id,
                                         std::string_view body, const fs::path& base) {
  auto conn = open_spool(target, base);
  if (!conn) return std::unexpected(conn.error());
  auto st = conn->prepare(kInsert);
  if (!st) return std::unexpected(st.error());
  if (auto r =
          st->bind(1, from_id).bind(2, body).bind(3, epoch_now_secs()).bind(4, int64_t{0}).run();
      !r)
    return r;
  std::ofstream marker(base / text::utf8_path(target) / ".has-messages",
                       std::ios::binary | std::ios::trunc);
  return {};
}

std::expected<int64_t, Error> count_pending(db::Database& conn) {
  auto st = conn.prepare(kCount);
  if (!st) return std::unexpected(st.error());
  st->bind(1, epoch_now_secs());
  if (st->step() != db::Step::row) return std::unexpected(st->error());
  return st->integer(0);
}

std::expected<std::vector<std::string>, Error> take_pending(db::Database& conn) {
  return take<std::string>(conn, kSelectPending, false, marked);
}

std::expected<std::vector<std::string>, Error> take_all_undelivered(db::Database& conn) {
  return take<std::string>(conn, kSelectAll, false, marked);
}

namespace {

// Opens the agent's spool and runs `op` on it.
template <typename Op>
auto with_spool(std::string_view id, const fs::path& base, Op op)
    -> decltype(op(std::declval<db::Database&>())) {
  auto conn = open_spool(id, base);
  if (!conn) return std::unexpected(conn.error());
  return op(*conn);
}

}  // namespace

std::expected<int64_t, Error> count_pending(std::string_view id, const fs::path& base) {
  return with_spool(id, base, [](db::Database& c) { return count_pending(c); });
}

std::expected<std::vector<std::string>, Error> take_pending(std::string_view id,
                                                            const fs::path& base) {
  return with_spool(id, base, [](db::Database& c) { return take_pending(c); });
}

std::expected<std::vector<std::string>, Error> take_all_undelivered(std::string_view id,
                                                                    const fs::path& base) {
  return with_spool(id, base, [](db::Database& c) { return take_all_undelivered(c); });
}

std::expected<std::vector<PendingMessage>, Error> take_undelivered_records(std::string_view id,
                                                                           const fs::path& base) {
  return with_spool(id, base, [](db::Database& c) {
    return take<PendingMessage>(c, kSelectRecords, true, [](SpoolRow& r) {
      return PendingMessage{std::move(r.from_id), std::move(r.body), r.created_at};
    });
  });
}

std::expected<std::vector<SpoolRow>, Error> peek_undelivered(std::string_view id,
                                                             const fs::path& base) {
  auto conn = open_spool(id, base);
  if (!conn) return std::unexpected(conn.error());
  return collect(*conn, kSelectRecords, true);
}

}  // namespace kiv::spool
