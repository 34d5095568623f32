#include "support/home.hpp"

#include "common/spool.hpp"
#include "support/temp_home.hpp"
#include "vek/alarms/pulse_doc.hpp"

namespace kiv::testing {

std::filesystem::path test_home() {
  auto home = vekery::resolve_home(vekery::HomeUse::make);
  if (!home) throw std::runtime_error(home.error().message);
  return *home;
}

vekery::AgentPaths agent_at(std::string_view id) { return vekery::agent_paths(test_home(), id); }

std::optional<new_alarm::ModTime> drain(std::vector<new_alarm::Alarm>& cache, std::string_view id,
                                        std::optional<uint64_t> folder) {
  // As the start-up does: the spool is opened only for a due alarm, and one that cannot be is
  // told and fires nothing.
  if (!new_alarm::has_due_alarm(cache)) return std::nullopt;
  const vekery::AgentPaths at = agent_at(id);
  auto spool = spool::open_spool(at.id, at.vekery);
  if (!spool) {
    new_alarm::report_spool_error(at.id, spool.error());
    return std::nullopt;
  }
  return new_alarm::drain_due_into_cache(cache, at, *spool, folder);
}

Result<std::vector<std::string>> take_delivery(std::string_view id,
                                               const std::filesystem::path& vekery,
                                               spool::Selection which) {
  auto conn = spool::open_spool(id, vekery);
  if (!conn) return std::unexpected(conn.error());
  auto rows = spool::collect_undelivered(*conn, which, 0, {});
  if (!rows) return std::unexpected(rows.error());
  std::vector<int64_t> ids;
  std::vector<std::string> texts;
  for (const auto& r : *rows) {
    ids.push_back(r.id);
    texts.push_back(spool::with_sender_marker(r.from_id, r.body));
  }
  if (auto marked = spool::mark_delivered(*conn, ids); !marked)
    return std::unexpected(marked.error());
  return texts;
}

int64_t largest_row_id(db::Database& spool) {
  auto st = spool.prepare("SELECT COALESCE(MAX(id), 0) FROM messages");
  if (!st || st->step() != db::Step::row) throw std::runtime_error("the spool cannot be read");
  return st->integer(0);
}

void write_alarms(const std::filesystem::path& path, const std::vector<new_alarm::Alarm>& alarms) {
  auto array = new_alarm::doc::json::array();
  // Through the element codec, without the "purpose" copy of each text, so that a test that
  // sizes a file by its texts gets what it asks for.
  for (const auto& a : alarms) {
    auto el = new_alarm::doc::json::object();
    new_alarm::doc::put_alarm(el, a);
    array.push_back(std::move(el));
  }
  write_file(path, new_alarm::doc::render(array).value());
}

}  // namespace kiv::testing
