// Project identity: the names of the project the agent works in.
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/json_read.hpp"
#include "common/os/files.hpp"
#include "common/os/path.hpp"
#include "common/os/process.hpp"
#include "common/os/utf.hpp"
#include "common/vekery.hpp"

namespace kiv::vekery {
namespace {

// A path that ends in a separator, or a bare root, has an empty filename and so gives none.
std::optional<std::string> last_component(const fs::path& p) {
  const fs::path name = p.filename();
  if (name.empty()) return std::nullopt;
  return os::path_utf8(name);
}

// A string without the character comes back whole, so calls can be nested without checking for it
// first.
std::string_view after_last(std::string_view s, char c) {
  const size_t pos = s.rfind(c);
  return pos == std::string_view::npos ? s : s.substr(pos + 1);
}

}  // namespace

std::optional<std::string> git_root_name(const fs::path& start) {
  fs::path candidate = start;
  for (;;) {
    std::error_code ec;
    // Looks at the entry itself without following links, so a folder, a plain file or a dangling
    // link named .git each mark the root. A lookup that fails with an error counts as no match,
    // and the walk goes on upwards.
    if (fs::symlink_status(candidate / ".git", ec).type() != fs::file_type::not_found && !ec)
      return last_component(candidate);
    fs::path parent = candidate.parent_path();
    // Both ends of the walk: a relative path runs out into an empty parent, while a root folder is
    // its own parent and would loop forever.
    if (parent.empty() || parent == candidate) return std::nullopt;
    candidate = parent;
  }
}

std::optional<std::string> git_remote_name(const fs::path& folder) {
  const auto run =
      os::run_capture("git", {"-C", os::path_lossy(folder), "remote", "get-url", "origin"});
  // Git exits non-zero when the folder has no remote called origin, for example; that means no
  // name here, not an error.
  if (!run || run->exit_code != 0 || !os::valid_utf8(run->out)) return std::nullopt;
  std::string_view out = run->out;
  const auto ws = " \t\r\n\v\f";
  const size_t b = out.find_first_not_of(ws);
  if (b == std::string_view::npos) return repo_name_from_remote("");
  const size_t e = out.find_last_not_of(ws);
  return repo_name_from_remote(out.substr(b, e - b + 1));
}

std::optional<std::string> repo_name_from_remote(std::string_view url) {
  if (url.empty()) return std::nullopt;
  // The slash is cut first, then the colon, for remotes without a slash: "git@host:team/app.git"
  // becomes "app.git" at the slash, "host:app.git" at the colon, and both end as "app". A trailing
  // slash leaves nothing, hence none.
  std::string_view name = after_last(after_last(url, '/'), ':');
  if (name.ends_with(".git")) name.remove_suffix(4);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

std::vector<std::string> project_names() {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return {};
  auto root = git_root_name(cwd);
  if (!root) {
    if (auto name = last_component(cwd)) return {*name};
    return {};
  }
  std::vector<std::string> names{*root};
  // Git is started only once a root was found, and a remote named like the root adds no second
  // entry.
  if (auto remote = git_remote_name(cwd); remote && *remote != *root) names.push_back(*remote);
  return names;
}

void record_project_history(const fs::path& path, const std::vector<std::string>& names) {
  using json = nlohmann::ordered_json;
  if (names.empty()) return;
  auto text = os::read_own_file(path);
  if (!text) return;
  auto parsed = text::parse_json<json>(*text);
  if (!parsed || !parsed->is_object()) return;
  json& doc = *parsed;

  json history = json::array();
  std::vector<std::string> seen;
  if (auto it = doc.find("project_history"); it != doc.end() && it->is_array()) {
    // Copied whole so that elements that are not strings survive the rewrite; a value that is not
    // an array is replaced by a new one.
    history = *it;
    for (const auto& el : *it)
      if (el.is_string()) seen.push_back(el.get<std::string>());
  }
  bool appended = false;
  for (const auto& name : names) {
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
    // Also catches a name that occurs twice in the names passed in.
    seen.push_back(name);
    history.push_back(name);
    appended = true;
  }
  if (!appended) return;
  doc["project_history"] = std::move(history);
  std::string out;
  try {
    // Throws when a string is not valid UTF-8; the file then stays as it was.
    out = doc.dump();
  } catch (const json::exception&) {
    return;
  }
  (void)os::replace_file(path, fs::path(path) += ".tmp", out);
}

}  // namespace kiv::vekery
