#include "common/registry.hpp"

#include "common/os/process.hpp"
#include "common/trace.hpp"
#include "common/vekery.hpp"

namespace kiv::registry {
namespace {

constexpr const char* kCreate =
    "CREATE TABLE IF NOT EXISTS agents ("
    "id TEXT PRIMARY KEY, "
    "address TEXT NOT NULL, "
    "pid INTEGER NOT NULL, "
    "started TEXT NOT NULL)";
constexpr const char* kRegister =
    "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)";
constexpr const char* kLookupAddress = "SELECT address FROM agents WHERE id = ?1";
constexpr const char* kLookupPid = "SELECT pid FROM agents WHERE id = ?1";
constexpr const char* kUnregister = "DELETE FROM agents WHERE id = ?1";
constexpr const char* kLookupEntry = "SELECT address, pid FROM agents WHERE id = ?1";
constexpr const char* kUnregisterStale = "DELETE FROM agents WHERE id = ?1 AND address = ?2";

// Runs a single-row lookup and hands the statement on the row to `read`: none when the agent
// has no row (or none that reads as one), an error when the registry cannot be read.
template <typename T, typename Read>
Result<std::optional<T>> lookup(std::string_view id, const fs::path& base, const char* sql,
                                Read read) {
  if (vekery::agent_id_problem(id)) return std::nullopt;  // no row can name it
  // Reading only: finding an agent's address must work on a full disk. A plain read-only
  // connection creates the write-ahead log and its index when nobody has the file open; but
  // then there is no log (its last user folded it into the file) and the file alone holds
  // everything, so it is read as it stands. The other way is the fallback for a log that comes
  // or goes meanwhile.
  const fs::path file = base / ".registry";
  std::error_code ec;
  const bool no_log = !fs::exists(fs::path(file).concat("-wal"), ec);
  if (!fs::exists(file, ec)) return std::nullopt;
  Error failure("the registry cannot be read");
  for (bool immutable : {no_log, !no_log}) {
    auto conn = db::Database::open_readonly(file, immutable);
    if (!conn) {
      failure = conn.error();
      continue;
    }
    auto st = conn->prepare(sql);
    if (!st) {
      failure = st.error();
      continue;
    }
    st->bind(1, id);
    switch (st->step()) {
      case db::Step::row:
        return read(*st);
      case db::Step::done:
        return std::nullopt;
      case db::Step::error:
        failure = conn->last_error();
        continue;
    }
  }
  return std::unexpected(failure);
}

}  // namespace

Result<db::Database> open_registry(const fs::path& base) {
  auto conn = db::Database::open(base / ".registry");
  if (!conn) return conn;
  if (auto r = conn->exec(kCreate); !r) return std::unexpected(r.error());
  return conn;
}

namespace {

// Runs one statement that changes the registry; `bind` binds its parameters after the id (?1).
template <typename Bind>
Result<> change(std::string_view id, const fs::path& base, const char* sql, Bind bind) {
  if (auto problem = vekery::agent_id_problem(id))
    return std::unexpected(invalid_agent_id(*problem));
  auto conn = open_registry(base);
  if (!conn) return std::unexpected(conn.error());
  auto st = conn->prepare(sql);
  if (!st) return std::unexpected(st.error());
  st->bind(1, id);
  bind(*st);
  return st->run();
}

}  // namespace

Result<> register_agent(std::string_view id, std::string_view address, const fs::path& base) {
  return change(id, base, kRegister, [&](db::Statement& st) {
    st.bind(2, address)
        .bind(3, static_cast<int64_t>(os::current_pid()))
        .bind(4, trace::wall_clock_stamp());
  });
}

Result<std::optional<std::string>> lookup_address(std::string_view id, const fs::path& base) {
  return lookup<std::string>(id, base, kLookupAddress,
                             [](db::Statement& st) -> std::optional<std::string> {
                               if (!st.is_text(0)) return std::nullopt;
                               return st.text(0);
                             });
}

Result<std::optional<uint32_t>> lookup_pid(std::string_view id, const fs::path& base) {
  return lookup<uint32_t>(id, base, kLookupPid, [](db::Statement& st) -> std::optional<uint32_t> {
    if (!st.is_integer(0)) return std::nullopt;
    const int64_t v = st.integer(0);
    if (v < 0 || v > 0xFFFFFFFFll) return std::nullopt;
    return static_cast<uint32_t>(v);
  });
}

Result<std::optional<Entry>> lookup_entry(std::string_view id, const fs::path& base) {
  return lookup<Entry>(id, base, kLookupEntry, [](db::Statement& st) -> std::optional<Entry> {
    if (!st.is_text(0) || !st.is_integer(1)) return std::nullopt;
    const int64_t pid = st.integer(1);
    if (pid < 0 || pid > 0xFFFFFFFFll) return std::nullopt;
    return Entry{st.text(0), static_cast<uint32_t>(pid)};
  });
}

Result<> unregister_stale(std::string_view id, std::string_view address, const fs::path& base) {
  return change(id, base, kUnregisterStale, [&](db::Statement& st) { st.bind(2, address); });
}

Result<> unregister_agent(std::string_view id, const fs::path& base) {
  return change(id, base, kUnregister, [](db::Statement&) {});
}

}  // namespace kiv::registry
