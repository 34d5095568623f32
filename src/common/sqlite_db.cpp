#include "common/sqlite_db.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <unordered_map>

#include "common/os/files.hpp"
#include "common/os/path.hpp"

namespace kiv::db {

// The statements of a connection that are not in use, by their SQL text.
struct StatementCache {
  std::unordered_map<std::string, sqlite3_stmt*> idle;
};

namespace {

Error error_of(sqlite3* db, int code) {
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return Error(ErrorKind::store, msg != nullptr ? msg : sqlite3_errstr(code), code);
}

// A failed open: which file, SQLite's reason and, when the system gave one, the system's.
Error open_error(sqlite3* db, int code, const std::filesystem::path& file) {
  Error e = error_of(db, code);
  const int sys = db != nullptr ? sqlite3_system_errno(db) : 0;
  e.message = "cannot open " + os::path_lossy(file) + ": " + e.message +
              (sys != 0 ? " (" + std::string(std::strerror(sys)) + ")" : "");
  return e;
}

// A database of the home and its companion files are this user's own regular files: a link
// or another user's file planted in their place (an open home) would show every message to
// whoever planted it, or let them choose what is read. None when so. (Links on the way to the
// home are the home check's to judge; SQLite's own NOFOLLOW would refuse those too.) The
// folders holding them are closed to other users before they are opened, so that nobody else
// can swap a name between this look and SQLite's open.
std::optional<Error> planted_in_place(const std::filesystem::path& file) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::filesystem::path p = file;
    p += suffix;
    const os::Entry e = os::look_at(p);
    if (e.kind == os::EntryKind::missing || e.kind == os::EntryKind::own_file) continue;
    return Error(ErrorKind::not_own,
                 os::path_lossy(p) + " " + (e.why.empty() ? "is a folder" : e.why));
  }
  return std::nullopt;
}

}  // namespace

Result<Database> Database::open(const std::filesystem::path& file) {
  if (auto planted = planted_in_place(file)) return std::unexpected(*planted);
  os::create_private_file(file);  // SQLite gives its -wal and -shm the database's access
  sqlite3* raw = nullptr;
  const std::string name = os::path_lossy(file);
  const int rc =
      sqlite3_open_v2(name.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  Database db(raw);
  if (rc != SQLITE_OK) return std::unexpected(open_error(raw, rc, file));
  // The timeout must already hold for the journal_mode statement: switching to (or checking)
  // WAL needs a lock that another connection's close-time checkpoint can hold for a moment,
  // and without a busy handler the open would fail at once with "database is locked".
  sqlite3_busy_timeout(raw, 5000);
  // journal_mode answers with a row; step it through a statement.
  auto wal = db.prepare("PRAGMA journal_mode = WAL");
  if (!wal) return std::unexpected(wal.error());
  Step mode = wal->step();
  // Two connections turning a new file to WAL at once: the one that already reads it is told
  // "busy" at once, since waiting would leave both waiting for each other. It lets go and
  // tries again, by then to find the file in WAL, for as long as the busy timeout.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(5000);
  while (mode == Step::error && (sqlite3_errcode(raw) & 0xff) == SQLITE_BUSY &&
         std::chrono::steady_clock::now() < until) {
    wal->reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    mode = wal->step();
  }
  if (mode == Step::error) return std::unexpected(wal->error());
  db.wal_ = mode == Step::row && wal->is_text(0) && wal->text(0) == "wal";
  if (auto r = db.exec("PRAGMA busy_timeout = 5000"); !r) return std::unexpected(r.error());
  return db;
}

Result<Database> Database::open_readonly(const std::filesystem::path& file, bool immutable) {
  if (auto planted = planted_in_place(file)) return std::unexpected(*planted);
  sqlite3* raw = nullptr;
  std::string name = os::path_lossy(file);
  int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;
  if (immutable) {
    // A URI: every byte outside the unreserved set is percent-encoded.
    std::string uri = "file:";
    std::string generic = os::path_lossy(file.generic_u8string());
    if (!generic.starts_with('/')) uri += '/';
    for (unsigned char c : generic) {
      if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~' || c == ':')
        uri += static_cast<char>(c);
      else
        uri += fmt::format("%{:02X}", c);
    }
    name = uri + "?immutable=1";
    flags |= SQLITE_OPEN_URI;
  }
  const int rc = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
  Database db(raw);
  if (rc != SQLITE_OK) return std::unexpected(open_error(raw, rc, file));
  sqlite3_busy_timeout(raw, 5000);
  return db;
}

Database::Database(sqlite3* db) : db_(db), cache_(std::make_unique<StatementCache>()) {}

Database::Database(Database&& other) noexcept
    : db_(other.db_), wal_(other.wal_), cache_(std::move(other.cache_)) {
  other.db_ = nullptr;
}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    close();
    db_ = other.db_;
    wal_ = other.wal_;
    cache_ = std::move(other.cache_);
    other.db_ = nullptr;
  }
  return *this;
}

Database::~Database() { close(); }

void Database::close() {
  if (cache_)
    for (auto& [sql, st] : cache_->idle) sqlite3_finalize(st);
  cache_.reset();
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

int64_t Database::changes() const { return sqlite3_changes64(db_); }

Result<> Database::exec(const char* sql) {
  // One statement runs compiled once, as prepare() keeps it; several go to SQLite as they are.
  if (cache_ && !cache_->idle.contains(sql)) {
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(db_, sql, -1, &st, &tail);
    if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
    while (tail != nullptr && (std::isspace(static_cast<unsigned char>(*tail)) || *tail == ';'))
      ++tail;
    if (st != nullptr && (tail == nullptr || *tail == '\0'))
      return Statement(st, db_, cache_.get()).run();
    sqlite3_finalize(st);
  } else if (cache_) {
    auto st = prepare(sql);
    if (!st) return std::unexpected(st.error());
    return st->run();
  }
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  return {};
}

Result<Statement> Database::prepare(const char* sql) {
  if (cache_) {
    if (auto it = cache_->idle.find(sql); it != cache_->idle.end()) {
      sqlite3_stmt* st = it->second;
      cache_->idle.erase(it);
      return Statement(st, db_, cache_.get());
    }
  }
  sqlite3_stmt* st = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql, -1, &st, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  return Statement(st, db_, cache_.get());
}

Error Database::last_error() const { return error_of(db_, sqlite3_errcode(db_)); }

Statement::~Statement() {
  if (st_ == nullptr) return;
  // Reset at once either way: a statement left mid-way would hold its read or write lock.
  sqlite3_reset(st_);
  if (cache_ != nullptr) {
    sqlite3_clear_bindings(st_);
    if (cache_->idle.try_emplace(sqlite3_sql(st_), st_).second) return;
  }
  sqlite3_finalize(st_);
}

Statement& Statement::bind(int index, std::string_view text) {
  // An empty view may have no data at all; SQLite would bind that as NULL, not as "".
  sqlite3_bind_text64(st_, index, text.data() != nullptr ? text.data() : "", text.size(),
                      SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}

Statement& Statement::bind(int index, int64_t value) {
  sqlite3_bind_int64(st_, index, value);
  return *this;
}

Step Statement::step() {
  const int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return Step::row;
  if (rc == SQLITE_DONE) return Step::done;
  return Step::error;
}

Result<> Statement::run() {
  for (;;) {
    switch (step()) {
      case Step::row:
        continue;
      case Step::done:
        return {};
      case Step::error:
        return std::unexpected(error());
    }
  }
}

void Statement::reset() {
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
}

bool Statement::is_integer(int col) const {
  return sqlite3_column_type(st_, col) == SQLITE_INTEGER;
}
bool Statement::is_text(int col) const { return sqlite3_column_type(st_, col) == SQLITE_TEXT; }
int64_t Statement::integer(int col) const { return sqlite3_column_int64(st_, col); }

std::string Statement::text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
  const int n = sqlite3_column_bytes(st_, col);
  return p != nullptr ? std::string(p, static_cast<size_t>(n)) : std::string();
}

Error Statement::error() const { return error_of(db_, sqlite3_errcode(db_)); }

}  // namespace kiv::db
