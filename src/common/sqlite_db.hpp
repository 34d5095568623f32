#pragma once
// A thin owner of one SQLite connection and its prepared statements.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace kiv::db {

class Statement;
struct StatementCache;

// One connection; closed on destruction.
class Database {
 public:
  // Opens the file for reading and writing, created owner-only when missing, with a busy
  // timeout of 5 s already holding while journal_mode is set to WAL. Refused when a link, or
  // anything but this user's own regular file, stands at the name or at its journal files.
  static Result<Database> open(const std::filesystem::path& file);
  // Opens an existing file for reading only, refused on the same terms, with the busy timeout:
  // it writes nothing, not even
  // the write-ahead log's index when nobody else has the file open, so lookups work on a full
  // disk.
  // With `immutable` the file is read as it stands on disk, without locks or the write-ahead
  // log: right only while nobody writes it, which a caller checks before it asks for this.
  static Result<Database> open_readonly(const std::filesystem::path& file, bool immutable = false);
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Runs a statement without parameters.
  Result<> exec(const char* sql);
  // Each statement is compiled once per connection: one that was prepared before and is not in
  // use is handed out again, reset and without bindings (the agent's kept spool connection runs
  // the same few statements on every firing and delivery).
  Result<Statement> prepare(const char* sql);
  Error last_error() const;
  // Rows the last finished INSERT, UPDATE or DELETE changed.
  int64_t changes() const;
  sqlite3* raw() const { return db_; }
  // Whether open() put the file in WAL mode: a commit that skips the disk's sync (synchronous
  // NORMAL) is then still atomic and never corrupts the file; in a rollback journal it may.
  bool wal() const { return wal_; }

 private:
  explicit Database(sqlite3* db);
  void close();
  sqlite3* db_ = nullptr;
  bool wal_ = false;
  // On the heap, so that a statement handed out finds it after the connection was moved.
  std::unique_ptr<StatementCache> cache_;
};

enum class Step { row, done, error };

class Statement {
 public:
  Statement(Statement&& other) noexcept : st_(other.st_), db_(other.db_), cache_(other.cache_) {
    other.st_ = nullptr;
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, int64_t value);
  Step step();
  // Runs to completion; an error carries SQLite's code and text.
  Result<> run();
  void reset();

  bool is_integer(int col) const;
  bool is_text(int col) const;
  int64_t integer(int col) const;
  std::string text(int col) const;
  Error error() const;
  sqlite3_stmt* raw() const { return st_; }

 private:
  friend class Database;
  Statement(sqlite3_stmt* st, sqlite3* db, StatementCache* cache)
      : st_(st), db_(db), cache_(cache) {}
  sqlite3_stmt* st_ = nullptr;
  sqlite3* db_ = nullptr;
  StatementCache* cache_ = nullptr;  // where it goes back to when done with
};

}  // namespace kiv::db
