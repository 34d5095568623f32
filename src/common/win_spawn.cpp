#include "common/win_spawn.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "common/os/env.hpp"
#include "common/os/process.hpp"
#include "common/text.hpp"

namespace kiv::win_spawn {

std::optional<std::string> install_path_from_index(std::string_view index_json) {
  auto doc = nlohmann::json::parse(index_json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto plugins = doc.find("plugins");
  if (plugins == doc.end() || !plugins->is_object()) return std::nullopt;
  auto entries = plugins->find("kiv@plumex");
  if (entries == plugins->end() || !entries->is_array() || entries->empty()) return std::nullopt;
  const auto& first = (*entries)[0];
  if (!first.is_object()) return std::nullopt;
  auto path = first.find("installPath");
  if (path == first.end() || !path->is_string()) return std::nullopt;
  return path->get<std::string>();
}

std::optional<fs::path> find_plugin_vek_exe() {
  auto user = os::get_env("USERPROFILE");
  if (!user) user = os::get_env("HOME");
  if (!user) return std::nullopt;
  const fs::path index =
      text::utf8_path(*user) / ".claude" / "plugins" / "installed_plugins.json";
  std::ifstream in(index, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buf;
  buf << in.rdbuf();
  auto install = install_path_from_index(buf.str());
  if (!install) return std::nullopt;
  fs::path exe = text::utf8_path(*install) / kVekExeName;
  std::error_code ec;
  if (fs::symlink_status(exe, ec).type() == fs::file_type::not_found || ec) return std::nullopt;
  return exe;
}

bool same_file(const fs::path& a, const fs::path& b) {
  if (a == b) return true;
  std::error_code ea, eb;
  const fs::path ca = fs::canonical(a, ea);
  const fs::path cb = fs::canonical(b, eb);
  if (ea || eb) return false;
  return ca == cb;
}

std::optional<fs::path> resolve_vek_exe() {
  auto plugin = find_plugin_vek_exe();
  if (!plugin) return std::nullopt;
  auto self = os::current_exe();
  if (!self) return std::nullopt;
  if (same_file(*plugin, *self)) return std::nullopt;
  return plugin;
}

namespace {

// Appends one argument in double quotes with the escapes Windows programs expect: backslashes
// are literal unless they precede a quote (then doubled) or the closing quote (doubled too).
void append_quoted(std::u16string& out, std::u16string_view arg) {
  out += u'"';
  size_t backslashes = 0;
  for (char16_t c : arg) {
    if (c == u'\\') {
      ++backslashes;
      continue;
    }
    if (c == u'"') {
      out.append(backslashes * 2 + 1, u'\\');
    } else {
      out.append(backslashes, u'\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, u'\\');
  out += u'"';
}

}  // namespace

std::u16string build_command_line(const fs::path& exe, const std::vector<std::string>& args) {
  std::u16string out;
  // The program name is split by its own rule: everything up to the next quote.
  out += u'"';
  out += text::to_utf16(text::path_lossy(exe));
  out += u'"';
  for (const auto& a : args) {
    out += u' ';
    append_quoted(out, text::to_utf16(a));
  }
  out += u'\0';
  return out;
}

std::optional<std::u16string> build_env_block(const EnvPairs& env) {
  if (env.empty()) return std::nullopt;
  std::u16string out;
  for (const auto& [k, v] : env) {
    out += text::to_utf16(k + "=" + v);
    out += u'\0';
  }
  out += u'\0';
  return out;
}

std::expected<int, std::string> spawn_and_wait(const fs::path& exe,
                                               const std::vector<std::string>& args,
                                               const EnvPairs& env) {
  return os::spawn_and_wait(exe, args, env);
}

}  // namespace kiv::win_spawn
