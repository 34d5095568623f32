#include "common/spool.hpp"

#include <algorithm>
#include <fstream>
#include <map>
#include <unordered_set>

#include "common/clock.hpp"
#include "common/os/files.hpp"
#include "common/os/utf.hpp"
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
    "deferred INTEGER NOT NULL DEFAULT 0, "
    "kind TEXT NOT NULL DEFAULT '')";
constexpr const char* kAddDelivered =
    "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0";
constexpr const char* kAddDeferred =
    "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0";
// Older versions name the columns they write and so leave it at its default: a message.
constexpr const char* kAddKind = "ALTER TABLE messages ADD COLUMN kind TEXT NOT NULL DEFAULT ''";
// Delivered rows are never removed, so a spool only grows: these let the queries of every
// turn touch the undelivered and the expiring rows alone. Older versions keep them up to date
// like any index and never need them.
constexpr const char* kIndexUndelivered =
    "CREATE INDEX IF NOT EXISTS messages_undelivered ON messages (delivered) "
    "WHERE delivered = 0";
constexpr const char* kIndexExpiring =
    "CREATE INDEX IF NOT EXISTS messages_expiring ON messages (ttl_seconds) "
    "WHERE ttl_seconds > 0";
constexpr const char* kHasNewColumns = "SELECT delivered, deferred, kind FROM messages LIMIT 0";
constexpr const char* kPurge =
    "DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1";
constexpr const char* kInsert =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred, kind) "
    "VALUES (?1, ?2, ?3, ?4, 0, ?5)";
constexpr const char* kCount =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0 AND "
    "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";
constexpr const char* kSelectPending =
    "SELECT id, from_id, body, created_at, kind FROM messages WHERE delivered = 0 AND "
    "deferred = 0 ORDER BY id ASC";
constexpr const char* kSelectAll =
    "SELECT id, from_id, body, created_at, kind FROM messages WHERE delivered = 0 ORDER BY id ASC";
constexpr const char* kMark = "UPDATE messages SET delivered = 1 WHERE id = ?1";

// The occurrences of alarms fired into the spool whose alarms are still in the pulse file.
// Older versions never read it.
constexpr const char* kCreateFired =
    "CREATE TABLE IF NOT EXISTS fired_alarms (key TEXT PRIMARY KEY) WITHOUT ROWID";
constexpr const char* kFiredKeys = "SELECT key FROM fired_alarms";
constexpr const char* kForgetFired = "DELETE FROM fired_alarms WHERE key = ?1";
constexpr const char* kAddFired = "INSERT OR IGNORE INTO fired_alarms (key) VALUES (?1)";

// Each commit waits for the disk (SQLite's default in WAL mode, said here once for all).
constexpr const char* kSynced = "PRAGMA synchronous = FULL";

constexpr const char* kCountSince =
    "SELECT COUNT(*) FROM messages WHERE id > ?1 AND from_id = ?2 AND body = ?3 AND kind = ?4";

// Whether a commit waits for the disk. Every row a message or an alarm becomes is stored
// durably before anything is told about it; the marks that follow (delivered, a fired alarm's
// key forgotten) need not be: a process killed after the commit keeps it either way, and one
// lost with the machine itself only prints a message again or leaves a key that the next
// firing forgets.
enum class Durability { synced, unsynced };

// BEGIN IMMEDIATE on construction; ROLLBACK on destruction unless commit() succeeded, so that
// an error or an exception never leaves a kept connection inside a transaction.
class Transaction {
 public:
  static Result<Transaction> begin(db::Database& conn, Durability durability = Durability::synced) {
    Transaction tx(conn);
    if (durability == Durability::unsynced && conn.wal()) {
      if (auto r = conn.exec("PRAGMA synchronous = NORMAL"); !r) return std::unexpected(r.error());
      tx.unsynced_ = true;  // from here on, its end sets the connection back to synced
    }
    if (auto r = conn.exec("BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
    tx.open_ = true;
    return tx;
  }
  Transaction(Transaction&& o) noexcept : conn_(o.conn_), open_(o.open_), unsynced_(o.unsynced_) {
    o.conn_ = nullptr;
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction() {
    if (conn_ == nullptr) return;
    if (open_) (void)conn_->exec("ROLLBACK");
    if (unsynced_) (void)conn_->exec(kSynced);
  }
  Result<> commit() {
    auto r = conn_->exec("COMMIT");
    if (r) open_ = false;
    return r;
  }

 private:
  explicit Transaction(db::Database& conn) : conn_(&conn) {}
  db::Database* conn_;
  bool open_ = false;
  bool unsynced_ = false;
};

// Purges, then collects up to `limit` readable rows of `select` (0: all), leaving out `skip`;
// rows that do not decode are skipped and a failure while stepping ends the collection early.
Result<std::vector<SpoolRow>> collect(db::Database& conn, const char* select, size_t limit = 0,
                                      const std::vector<int64_t>& skip = {}) {
  if (auto p = purge_expired(conn); !p) return std::unexpected(p.error());
  auto st = conn.prepare(select);
  if (!st) return std::unexpected(st.error());
  std::vector<SpoolRow> rows;
  while ((limit == 0 || rows.size() < limit) && st->step() == db::Step::row) {
    if (!st->is_integer(0) || !st->is_text(1) || !st->is_text(2)) continue;
    const int64_t id = st->integer(0);
    if (std::find(skip.begin(), skip.end(), id) != skip.end()) continue;
    // A created_at that is no number (another writer's) only loses the row its age.
    SpoolRow row{id, st->text(1), st->text(2), st->is_integer(3) ? st->integer(3) : 0,
                 st->is_text(4) ? st->text(4) : std::string()};
    if (!os::valid_utf8(row.from_id) || !os::valid_utf8(row.body)) continue;
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<> insert_rows(db::Database& conn, const std::vector<NewMessage>& messages, int64_t now,
                     std::string_view kind = {}) {
  auto st = conn.prepare(kInsert);
  if (!st) return std::unexpected(st.error());
  for (const auto& m : messages) {
    st->reset();
    if (auto r = st->bind(1, m.from_id)
                     .bind(2, m.body)
                     .bind(3, now)
                     .bind(4, int64_t{0})
                     .bind(5, kind)
                     .run();
        !r)
      return r;
  }
  return {};
}

}  // namespace

std::string with_sender_marker(std::string_view from_id, std::string_view body) {
  // A body that itself begins with the marker gets an empty one in front, so that it cannot
  // name a sender of its own choosing.
  if (from_id.empty() && !body.starts_with("__REPLY_TO__:")) return std::string(body);
  std::string out = "__REPLY_TO__:";
  out.append(from_id).append("\n").append(body);
  return out;
}

Result<db::Database> open_spool(std::string_view id, const fs::path& base) {
  if (auto problem = vekery::agent_id_problem(id))
    return std::unexpected(invalid_agent_id(*problem));
  const vekery::AgentPaths at = vekery::agent_paths_in(base, id);
  // The perch: this user's own folder, closed to others before the spool in it is looked at
  // and opened; never a link or another user's folder, where the messages would go to whoever
  // planted it.
  if (auto r = vekery::own_folder(at.perch); !r) return std::unexpected(r.error());
  auto conn = db::Database::open(at.spool);
  if (!conn) return conn;
  if (auto r = conn->exec(kSynced); !r) return std::unexpected(r.error());
  if (auto r = conn->exec(kCreate); !r) return std::unexpected(r.error());
  // Spools made by older versions lack the two newer columns. Preparing a statement that names
  // them tells, without the cost of two failing ALTERs on every open of a current spool.
  if (!conn->prepare(kHasNewColumns)) {
    (void)conn->exec(kAddDelivered);
    (void)conn->exec(kAddDeferred);
    (void)conn->exec(kAddKind);
  }
  // Without them every query still works, only slower: a failure here (a read-only spool, a
  // full disk) is no reason to refuse the spool.
  (void)conn->exec(kIndexUndelivered);
  (void)conn->exec(kIndexExpiring);
  return conn;
}

std::vector<std::string_view> queries_of_a_turn() {
  return {kPurge, kCount, kSelectPending, kSelectAll, kMark, kCountSince};
}

Result<> purge_expired(db::Database& conn) {
  auto st = conn.prepare(kPurge);
  if (!st) return std::unexpected(st.error());
  return st->bind(1, epoch_now_secs()).run();
}

Result<> spool_message(std::string_view target, std::string_view from_id, std::string_view body,
                       const fs::path& base) {
  auto conn = open_spool(target, base);
  if (!conn) return std::unexpected(conn.error());
  if (auto r = spool_message(*conn, from_id, body); !r) return r;
  touch_has_messages(target, base);
  return {};
}

Result<> spool_message(db::Database& conn, std::string_view from_id, std::string_view body) {
  auto st = conn.prepare(kInsert);
  if (!st) return std::unexpected(st.error());
  return st->bind(1, from_id)
      .bind(2, body)
      .bind(3, epoch_now_secs())
      .bind(4, int64_t{0})
      .bind(5, std::string_view())
      .run();
}

void touch_has_messages(std::string_view target, const fs::path& base) {
  if (vekery::agent_id_problem(target)) return;
  touch_has_messages(vekery::agent_paths_in(base, target).has_messages);
}

void touch_has_messages(const fs::path& marker) { (void)os::write_in_place(marker, ""); }

Result<> spool_messages(std::string_view target, const std::vector<NewMessage>& messages,
                        const fs::path& base) {
  if (messages.empty()) return {};
  auto conn = open_spool(target, base);
  if (!conn) return std::unexpected(conn.error());
  auto tx = Transaction::begin(*conn);
  if (!tx) return std::unexpected(tx.error());
  if (auto r = insert_rows(*conn, messages, epoch_now_secs()); !r) return r;
  if (auto r = tx->commit(); !r) return r;
  touch_has_messages(target, base);
  return {};
}

Result<size_t> spool_once(db::Database& conn, std::string_view from_id,
                          const std::vector<OnceMessage>& messages, std::string_view kind) {
  if (messages.empty()) return 0;
  auto tx = Transaction::begin(conn);
  if (!tx) return std::unexpected(tx.error());
  auto count = conn.prepare(kCountSince);
  if (!count) return std::unexpected(count.error());
  // How many rows already stand for each (body, after): a repeated request skips that many
  // of its copies, in list order, and inserts the rest.
  std::map<std::pair<std::string_view, int64_t>, int64_t> present;
  std::vector<NewMessage> missing;
  for (const auto& m : messages) {
    auto [it, fresh] = present.try_emplace({m.body, m.after}, 0);
    if (fresh) {
      count->reset();
      count->bind(1, m.after).bind(2, from_id).bind(3, m.body).bind(4, kind);
      if (count->step() != db::Step::row) return std::unexpected(count->error());
      it->second = count->integer(0);
    }
    if (it->second > 0) {
      --it->second;
      continue;
    }
    missing.push_back({std::string(from_id), m.body});
  }
  if (auto r = insert_rows(conn, missing, epoch_now_secs(), kind); !r)
    return std::unexpected(r.error());
  if (auto r = tx->commit(); !r) return std::unexpected(r.error());
  return missing.size();
}

namespace {

Result<> delete_keys(db::Database& conn, const std::vector<std::string>& keys) {
  if (keys.empty()) return {};
  auto forget = conn.prepare(kForgetFired);
  if (!forget) return std::unexpected(forget.error());
  for (const auto& key : keys) {
    forget->reset();
    if (auto r = forget->bind(1, key).run(); !r) return r;
  }
  return {};
}

// Inside a transaction of the caller.
Result<> mark_rows(db::Database& conn, const std::vector<int64_t>& ids) {
  if (ids.empty()) return {};
  auto mark = conn.prepare(kMark);
  if (!mark) return std::unexpected(mark.error());
  for (int64_t id : ids) {
    mark->reset();
    if (auto r = mark->bind(1, id).run(); !r) return r;
  }
  return {};
}

}  // namespace

Result<std::unordered_set<std::string>> stored_occurrences(std::string_view target,
                                                           const fs::path& base) {
  std::unordered_set<std::string> keys;
  if (auto problem = vekery::agent_id_problem(target))
    return std::unexpected(invalid_agent_id(*problem));
  const fs::path file = vekery::agent_paths_in(base, target).spool;
  std::error_code ec;
  if (fs::symlink_status(file, ec).type() == fs::file_type::not_found) return keys;
  auto conn = db::Database::open_readonly(file);
  if (!conn) return std::unexpected(conn.error());
  auto st = conn->prepare(kFiredKeys);
  if (!st) return keys;  // no such table: nothing was ever stored under a key
  db::Step step;
  while ((step = st->step()) == db::Step::row)
    if (st->is_text(0)) keys.insert(st->text(0));
  if (step == db::Step::error) return std::unexpected(st->error());
  return keys;
}

Result<> forget_occurrences(db::Database& conn, const std::vector<std::string>& keys,
                            const std::vector<int64_t>& delivered) {
  if (keys.empty() && delivered.empty()) return {};
  auto tx = Transaction::begin(conn, Durability::unsynced);
  if (!tx) return std::unexpected(tx.error());
  if (!keys.empty()) {
    if (auto r = conn.exec(kCreateFired); !r) return r;
    if (auto r = delete_keys(conn, keys); !r) return r;
  }
  if (auto r = mark_rows(conn, delivered); !r) return r;
  return tx->commit();
}

Result<size_t> spool_occurrences(db::Database& conn, std::string_view from_id,
                                 const std::vector<Occurrence>& due,
                                 const std::vector<std::string>& live, std::string_view kind) {
  auto tx = Transaction::begin(conn);
  if (!tx) return std::unexpected(tx.error());
  if (auto r = conn.exec(kCreateFired); !r) return std::unexpected(r.error());
  // The keys of alarms that have left the file: settled, never fired again under that key.
  std::vector<std::string> settled;
  {
    auto keys = conn.prepare(kFiredKeys);
    if (!keys) return std::unexpected(keys.error());
    const std::unordered_set<std::string_view> in_file(live.begin(), live.end());
    db::Step step;
    while ((step = keys->step()) == db::Step::row)
      if (keys->is_text(0))
        if (std::string key = keys->text(0); !in_file.contains(key))
          settled.push_back(std::move(key));
    if (step == db::Step::error) return std::unexpected(keys->error());
  }
  if (auto r = delete_keys(conn, settled); !r) return std::unexpected(r.error());
  auto add = conn.prepare(kAddFired);
  if (!add) return std::unexpected(add.error());
  std::vector<NewMessage> fresh;
  for (const auto& o : due) {
    add->reset();
    if (auto r = add->bind(1, o.key).run(); !r) return std::unexpected(r.error());
    if (conn.changes() == 1) fresh.push_back({std::string(from_id), o.body});
  }
  if (auto r = insert_rows(conn, fresh, epoch_now_secs(), kind); !r)
    return std::unexpected(r.error());
  if (auto r = tx->commit(); !r) return std::unexpected(r.error());
  return fresh.size();
}

Result<std::vector<SpoolRow>> collect_undelivered(db::Database& conn, Selection which, size_t limit,
                                                  const std::vector<int64_t>& skip) {
  return collect(conn, which == Selection::pending ? kSelectPending : kSelectAll, limit, skip);
}

Result<> mark_delivered(db::Database& conn, const std::vector<int64_t>& ids) {
  if (ids.empty()) return {};
  auto tx = Transaction::begin(conn, Durability::unsynced);
  if (!tx) return std::unexpected(tx.error());
  if (auto r = mark_rows(conn, ids); !r) return r;
  return tx->commit();
}

Result<int64_t> count_pending(db::Database& conn) { return count_pending(conn, epoch_now_secs()); }

Result<int64_t> count_pending(db::Database& conn, int64_t now) {
  auto st = conn.prepare(kCount);
  if (!st) return std::unexpected(st.error());
  st->bind(1, now);
  if (st->step() != db::Step::row) return std::unexpected(st->error());
  return st->integer(0);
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

Result<int64_t> count_pending(std::string_view id, const fs::path& base) {
  return with_spool(id, base, [](db::Database& c) { return count_pending(c); });
}

Result<std::vector<SpoolRow>> peek_undelivered(std::string_view id, const fs::path& base) {
  auto conn = open_spool(id, base);
  if (!conn) return std::unexpected(conn.error());
  return collect(*conn, kSelectAll);
}

}  // namespace kiv::spool
