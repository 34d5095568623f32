/*
 * Turns the agent's JSON record into a typed value and back, and answers which process it names.
 * Parsing is strict and yields either a whole record or one error text. The functions that take a
 * path read and parse the file afresh on each call, then let the platform field decide whether its
 * pid means anything here. Separately, the host lookup fetches a short process table and climbs it
 * by parent pid. Failures of reading and parsing come back as values, an error or an empty answer.
 */
#include "common/types.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <unordered_map>

#include "common/json_read.hpp"
#include "common/os/files.hpp"
#include "common/text.hpp"
#include "common/trace.hpp"

namespace kiv::types {
namespace {

using json = nlohmann::ordered_json;

// Indexed by the value of PerchState, so order and count must match the enum: "psyche" sits at
// index 3, as PerchState::psyche does. These texts are also what the record stores.
constexpr std::array<std::string_view, 7> kStateNames = {"listener", "capsule", "live",   "psyche",
                                                         "spine",    "touch",   "working"};

// Keys that may not be repeated at the top level. A new field of the record belongs here too, or a
// repeat of it would silently take the last value.
constexpr std::array<std::string_view, 12> kKeys = {
    "vek_id",     "started",   "mode",     "pid", "session_id",      "state",
    "parent_pid", "parent_id", "agent_id", "cwd", "project_history", "platform"};

using Fail = std::unexpected<Error>;

Fail missing(const char* key) { return Fail(std::string("missing field `") + key + "`"); }

// A null value counts as missing, while an empty string is accepted.
Result<std::string> required_string(const json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return missing(key);
  if (!it->is_string())
    return Fail(std::string("invalid type for `") + key + "`: expected a string");
  return it->get<std::string>();
}

// Absent and null both give an empty optional; another type is an error, so a malformed field is
// not mistaken for an absent one.
Result<std::optional<std::string>> optional_string(const json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string())
    return Fail(std::string("invalid type for `") + key + "`: expected a string");
  return std::optional<std::string>(it->get<std::string>());
}

// A JSON integer from 0 to 4294967295; floats never qualify, even 12.0.
std::optional<uint32_t> as_u32(const json& v) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<uint64_t>();
    // The range test comes before the cast, which would otherwise wrap 4294967296 to 0.
    if (n <= 0xFFFFFFFFull) return static_cast<uint32_t>(n);
    return std::nullopt;
  }
  // The JSON parser stores non-negative integers as unsigned, so a parsed number that gets here is
  // negative and ends as none.
  if (v.is_number_integer()) {
    const auto n = v.get<int64_t>();
    if (n >= 0 && n <= 0xFFFFFFFFll) return static_cast<uint32_t>(n);
  }
  return std::nullopt;
}

}  // namespace

std::string_view to_string(PerchState s) { return kStateNames[static_cast<size_t>(s)]; }

// The match is exact and case-sensitive: "live" gives index 2, "Live" gives none.
std::optional<PerchState> perch_state_from(std::string_view s) {
  for (size_t i = 0; i < kStateNames.size(); ++i)
    if (kStateNames[i] == s) return static_cast<PerchState>(i);
  return std::nullopt;
}

InfoJson InfoJson::make(std::string id, std::string mode, uint32_t pid, std::string session_id,
                        PerchState state, std::optional<uint32_t> parent_pid,
                        std::optional<std::string> cwd) {
  InfoJson r;
  r.vek_id = std::move(id);
  r.started = trace::wall_clock_stamp();
  r.mode = std::move(mode);
  r.pid = pid;
  r.session_id = std::move(session_id);
  r.state = state;
  r.parent_pid = parent_pid;
  r.cwd = std::move(cwd);
  // Stamped so that a reader on another platform sharing the file can tell that the pid is not one
  // of its own.
  r.platform = os::kPidPlatform;
  return r;
}

// Looks at the platform alone. A record whose pid is a text can pass as well, so callers that need
// a number must also test the variant.
bool InfoJson::pid_is_local() const { return !platform || *platform == os::kPidPlatform; }

Result<InfoJson> InfoJson::parse(std::string_view json_text) {
  // The reader keeps the last of repeated keys; a repeated key of the record must fail it,
  // so top-level keys are counted while parsing.
  std::set<std::string> seen;
  std::string duplicate;
  const auto count_keys = [&](int depth, json::parse_event_t event, const json& parsed) {
    // Keys of the outermost object arrive at depth 1; a "pid" inside a nested object is deeper and
    // is not counted. In {"pid":1,"pid":2} the second insert fails, and that name is kept for the
    // error.
    if (event == json::parse_event_t::key && depth == 1) {
      const auto& k = parsed.get_ref<const std::string&>();
      if (std::find(kKeys.begin(), kKeys.end(), k) != kKeys.end() && !seen.insert(k).second &&
          duplicate.empty())
        duplicate = k;
    }
  };
  auto parsed = text::parse_json<json>(json_text, count_keys);
  if (!parsed) return Fail(parsed.error().message);
  const json& doc = *parsed;
  if (!duplicate.empty()) return Fail("duplicate field `" + duplicate + "`");
  if (!doc.is_object()) return Fail("invalid type: expected an object");

  InfoJson r;
  auto vek_id = required_string(doc, "vek_id");
  if (!vek_id) return Fail(vek_id.error());
  auto started = required_string(doc, "started");
  if (!started) return Fail(started.error());
  auto mode = required_string(doc, "mode");
  if (!mode) return Fail(mode.error());
  r.vek_id = *vek_id, r.started = *started, r.mode = *mode;

  auto pid = doc.find("pid");
  if (pid == doc.end() || pid->is_null()) return missing("pid");
  // A text stays a text, even "12". A negative, fractional or too large number matches neither
  // branch and fails the record.
  if (auto n = as_u32(*pid)) {
    r.pid = *n;
  } else if (pid->is_string()) {
    r.pid = pid->get<std::string>();
  } else {
    return Fail("pid is neither a process id nor a text");
  }

  auto session = required_string(doc, "session_id");
  if (!session) return Fail(session.error());
  r.session_id = *session;

  auto state_text = required_string(doc, "state");
  if (!state_text) return Fail(state_text.error());
  auto state = perch_state_from(*state_text);
  if (!state) return Fail("unknown variant `" + *state_text + "` for PerchState");
  r.state = *state;

  if (auto pp = doc.find("parent_pid"); pp != doc.end() && !pp->is_null()) {
    auto n = as_u32(*pp);
    if (!n) return Fail("invalid value for `parent_pid`: expected u32");
    r.parent_pid = *n;
  }
  for (auto [key, field] :
       {std::pair{"parent_id", &r.parent_id}, std::pair{"agent_id", &r.agent_id},
        std::pair{"cwd", &r.cwd}, std::pair{"platform", &r.platform}}) {
    auto v = optional_string(doc, key);
    if (!v) return Fail(v.error());
    *field = *v;
  }
  // Unlike the optional strings above, an explicit null is refused here; only an absent key leaves
  // the history empty.
  if (auto h = doc.find("project_history"); h != doc.end()) {
    if (!h->is_array()) return Fail("invalid type for `project_history`: expected a sequence");
    for (const auto& el : *h) {
      if (!el.is_string()) return Fail("invalid type in `project_history`: expected a string");
      r.project_history.push_back(el.get<std::string>());
    }
  }
  return r;
}

Result<std::string> InfoJson::to_json() const {
  // The ordered JSON type keeps insertion order, so the order of these assignments is the order of
  // keys in the output.
  json doc = json::object();
  doc["vek_id"] = vek_id;
  doc["started"] = started;
  doc["mode"] = mode;
  if (const auto* n = std::get_if<uint32_t>(&pid))
    doc["pid"] = *n;
  else
    doc["pid"] = std::get<std::string>(pid);
  doc["session_id"] = session_id;
  doc["state"] = std::string(to_string(state));
  if (parent_pid) doc["parent_pid"] = *parent_pid;
  if (parent_id) doc["parent_id"] = *parent_id;
  if (agent_id) doc["agent_id"] = *agent_id;
  if (cwd) doc["cwd"] = *cwd;
  if (!project_history.empty()) doc["project_history"] = project_history;
  if (platform) doc["platform"] = *platform;
  // dump throws when a string is not valid UTF-8, which becomes an error result here.
  try {
    return doc.dump();
  } catch (const json::exception& e) {
    return Fail(e.what());
  }
}

// None covers an unreadable file, a broken record, another platform's pid and a text pid alike;
// the caller cannot tell them apart.
std::optional<uint32_t> read_info_pid(const std::filesystem::path& info) {
  auto text = os::read_own_file(info);
  if (!text) return std::nullopt;
  auto rec = InfoJson::parse(*text);
  if (!rec || !rec->pid_is_local()) return std::nullopt;
  if (const auto* n = std::get_if<uint32_t>(&rec->pid)) return *n;
  return std::nullopt;
}

std::optional<uint32_t> read_elsewhere_pid(const std::filesystem::path& info) {
  auto text = os::read_own_file(info);
  if (!text) return std::nullopt;
  auto rec = InfoJson::parse(*text);
  // A record without a platform counts as local, so it gives no pid here.
  if (!rec || rec->pid_is_local()) return std::nullopt;
  if (const auto* n = std::get_if<uint32_t>(&rec->pid)) return *n;
  return std::nullopt;
}

// False also covers a record that cannot be read or parsed, so it does not prove that the agent
// runs here.
bool runs_elsewhere(const std::filesystem::path& info) {
  auto text = os::read_own_file(info);
  if (!text) return false;
  auto rec = InfoJson::parse(*text);
  return rec && !rec->pid_is_local();
}

bool process_alive(uint32_t pid) { return os::process_alive(pid); }

std::optional<uint32_t> find_host_ancestor(const std::vector<os::ProcessEntry>& table,
                                           uint32_t self_pid) {
  std::unordered_map<uint32_t, const os::ProcessEntry*> by_pid;
  for (const auto& e : table) by_pid[e.pid] = &e;  // a later entry replaces an earlier one
  std::set<uint32_t> visited;
  std::optional<uint32_t> first_parent;
  uint32_t current = self_pid;
  // The tenth step compares the name of the tenth ancestor, so the table needs 11 entries, the
  // count host_ancestor_pid asks for. Change both together.
  for (int step = 0; step < 10; ++step) {
    // Ends the climb if the parent links form a loop.
    if (!visited.insert(current).second) break;
    auto it = by_pid.find(current);
    if (it == by_pid.end()) break;
    const uint32_t parent = it->second->parent_pid;
    if (parent == 0) break;
    // Kept before the parent is looked up, so it serves as the fallback even when the parent has
    // no entry. With 50 under 40 (bash) under 30 (Claude.exe), the answer is 30; were no name to
    // match, it would be 40.
    if (!first_parent) first_parent = parent;
    if (auto p = by_pid.find(parent);
        p != by_pid.end() && text::ascii_lower(p->second->exe_name).starts_with("claude"))
      return parent;
    current = parent;
  }
  return first_parent;
}

std::optional<uint32_t> host_ancestor_pid() {
  // The walk above looks at the entries of the process and of at most 10 of its ancestors:
  // those alone are read (a thousand agents starting together each read every process's).
  auto table = os::process_ancestry(os::current_pid(), 11);
  if (!table) return std::nullopt;
  return find_host_ancestor(*table, os::current_pid());
}

}  // namespace kiv::types
