#include "common/vekery.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "common/error.hpp"
#include "common/os/console.hpp"
#include "common/os/env.hpp"
#include "common/os/files.hpp"
#include "common/os/path.hpp"
#include "common/os/process.hpp"
#include "common/os/utf.hpp"
#include "common/text.hpp"
#include "common/trace.hpp"

namespace kiv::vekery {
namespace {

// A folder of this user's that others may enter or change is closed to them (noted for
// say_closed): while another user can rename what is in it, no check of a name in it holds
// until the name is used.
Result<> close_to_others(const fs::path& folder) {
  auto tightened = os::tighten_private_dir(folder);
  if (!tightened) return std::unexpected(tightened.error());
  if (*tightened) note_closed(folder);
  return {};
}

struct Closed {
  std::mutex mutex;
  std::vector<std::string> paths;
};
Closed& closed() {
  static Closed c;
  return c;
}

std::optional<std::string> non_empty(std::optional<std::string> v) {
  if (v && v->empty()) return std::nullopt;
  return v;
}

}  // namespace

void note_closed(const fs::path& path) {
  std::lock_guard hold(closed().mutex);
  closed().paths.push_back(os::path_lossy(path));
}

void say_closed() {
  std::vector<std::string> paths;
  {
    std::lock_guard hold(closed().mutex);
    paths.swap(closed().paths);
  }
  if (paths.empty()) return;
  if (paths.size() == 1) {
    os::write_stderr(
        fmt::format("vek: {} was open to other users; now only its owner has access\n", paths[0]));
    return;
  }
  os::write_stderr(fmt::format(
      "vek: parts of the kiv home were open to other users; now only their owner has access: "
      "{}\n",
      fmt::join(paths, ", ")));
}

bool still_kept(const fs::path& path, std::optional<uint64_t> identity) {
  if (!identity || os::own_folder_id(path) == identity) return true;
  trace::debug(
      fmt::format("[HOME-DEBUG] {} is not the agent's own folder any more", os::path_lossy(path)));
  return false;
}

void ensure_folder(const fs::path& path, const char* message) {
  auto r = own_folder(path);
  if (!r && r.error().kind != ErrorKind::not_own) throw Fatal(message, r.error().message);
  if (!r) throw Fatal("The kiv home is not private", r.error().message);
}

Result<> own_folder(const fs::path& path) {
  os::Entry e = os::look_at(path);
  if (e.kind == os::EntryKind::missing) {
    if (auto r = os::make_private_dir(path); !r) {
      // Another thread or process may have made it meanwhile; that is success.
      if (os::look_at(path).kind != os::EntryKind::own_folder) return std::unexpected(r.error());
    }
    e = os::look_at(path);
  }
  if (e.kind != os::EntryKind::own_folder)
    return std::unexpected(
        Error(ErrorKind::not_own,
              os::path_lossy(path) + " " + (e.why.empty() ? "is not a folder" : e.why)));
  if (auto r = close_to_others(path); !r)
    return std::unexpected(Error(ErrorKind::not_own, r.error().message));
  return {};
}

fs::path windows_default_home(const std::optional<std::string>& localappdata,
                              const std::optional<std::string>& userprofile) {
  if (localappdata && !localappdata->empty()) return os::utf8_path(*localappdata) / "kiv";
  if (!userprofile)
    throw Fatal("LOCALAPPDATA or USERPROFILE must be set on Windows",
                "environment variable not found");
  return os::utf8_path(*userprofile) / "AppData" / "Local" / "kiv";
}

fs::path posix_default_home(const std::optional<std::string>& xdg_data_home,
                            const std::optional<std::string>& home) {
  if (xdg_data_home && !xdg_data_home->empty() && fs::path(*xdg_data_home).is_absolute())
    return os::utf8_path(*xdg_data_home) / "kiv";
  if (home && !home->empty()) return os::utf8_path(*home) / ".local" / "share" / "kiv";
  throw Fatal("XDG_DATA_HOME or HOME must be set", "environment variable not found");
}

namespace {

// The platform default home (not created).
fs::path default_home_dir() {
  if (std::string_view(os::kPidPlatform) == "windows")
    return windows_default_home(os::get_env("LOCALAPPDATA"), os::get_env("USERPROFILE"));
  return posix_default_home(os::get_env("XDG_DATA_HOME"), os::get_env("HOME"));
}

// KIV_HOME when it is set and not empty.
std::optional<std::string> home_from_environment() { return non_empty(os::get_env("KIV_HOME")); }

// Throws when the home (which exists) or the way to it could be changed by another user.
void check_home(const fs::path& home) {
  if (auto why = os::untrusted_path(home, false)) throw Fatal("The kiv home is not safe", *why);
  const os::Entry e = os::look_at(home);
  switch (e.kind) {
    case os::EntryKind::own_folder:
      if (auto r = close_to_others(home); !r) throw Fatal("The kiv home is not private", r.error());
      return;
    case os::EntryKind::link: {
      // Followed only where nobody else can change the link or the way to where it leads.
      if (auto why = os::untrusted_path(home, true)) throw Fatal("The kiv home is not safe", *why);
      std::error_code ec;
      const fs::path real = fs::canonical(home, ec);
      if (ec)
        throw Fatal("The kiv home cannot be examined", os::path_lossy(home) + ": " + ec.message());
      const os::Entry target = os::look_at(real);
      if (target.kind == os::EntryKind::own_folder) {
        if (auto r = close_to_others(real); !r)
          throw Fatal("The kiv home is not private", r.error());
        return;
      }
      throw Fatal("The kiv home is not private",
                  os::path_lossy(real) + " " + (target.why.empty() ? "is no folder" : target.why));
    }
    case os::EntryKind::own_file:
      throw Fatal("The kiv home is not private", os::path_lossy(home) + " is not a folder");
    default:
      throw Fatal("The kiv home is not private", os::path_lossy(home) + " " + e.why);
  }
}

// The home's own folders (vekery, pulses), when there: this user's own, closed to others.
// Never a link or another user's folder: every command would read and write through it.
void check_home_folders(const fs::path& home) {
  for (const fs::path& folder : {vekery_folder(home), pulses_folder(home)}) {
    const os::Entry e = os::look_at(folder);
    if (e.kind == os::EntryKind::missing) continue;
    if (e.kind == os::EntryKind::own_file)
      throw Fatal("The kiv home cannot be used", os::path_lossy(folder) + " is not a folder");
    if (e.kind != os::EntryKind::own_folder)
      throw Fatal("The kiv home is not private", os::path_lossy(folder) + " " + e.why);
    if (auto r = close_to_others(folder); !r) throw Fatal("The kiv home is not private", r.error());
  }
}

}  // namespace

Result<fs::path> resolve_home(HomeUse use) {
  try {
    const std::optional<std::string> kiv_home = home_from_environment();
    fs::path home = kiv_home ? os::utf8_path(*kiv_home) : default_home_dir();
    // A relative home would be another folder for every command run elsewhere.
    if (kiv_home && !home.is_absolute())
      return std::unexpected(Error(ErrorKind::invalid_input,
                                   "KIV_HOME must be an absolute path, not '" + *kiv_home + "'"));
    if (use == HomeUse::name_only) return home;
    if (os::look_at(home).kind == os::EntryKind::missing) {
      // What is already there on the way is judged before anything is made in it; a command
      // that only reads says an unsafe way as every command says it, and finds nothing.
      if (auto why = os::untrusted_path(home, false)) throw Fatal("The kiv home is not safe", *why);
      if (use == HomeUse::read) return home;
      ensure_folder(home, kiv_home ? "Failed to create KIV_HOME directory"
                                   : "Failed to create kiv home directory");
    }
    check_home(home);
    check_home_folders(home);
    return home;
  } catch (const Fatal& e) {
    return std::unexpected(Error(ErrorKind::not_own, e.what()));
  }
}

namespace {

// CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM1-COM9 and LPT1-LPT9 (the digit may also be a
// superscript 1, 2 or 3), in any case, alone or before spaces or an extension: Windows opens
// the device instead of a file of that name.
bool windows_device_name(std::string_view id) {
  std::string stem = text::ascii_lower(id.substr(0, id.find('.')));
  while (stem.ends_with(' ')) stem.pop_back();
  for (const char* device : {"con", "prn", "aux", "nul", "conin$", "conout$"})
    if (stem == device) return true;
  if (!stem.starts_with("com") && !stem.starts_with("lpt")) return false;
  const std::string_view digit = std::string_view(stem).substr(3);
  return (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') || digit == "\xC2\xB9" ||
         digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

}  // namespace

std::optional<std::string> agent_id_problem(std::string_view id) {
  if (id.empty()) return "it is empty";
  if (id.size() > 200) return "it is longer than 200 bytes";
  if (!os::valid_utf8(id)) return "it is not valid UTF-8";
  // The home's own files (".registry", markers) begin with a dot.
  if (id.front() == '.') return "it begins with '.'";
  if (id.back() == '.' || id.back() == ' ') return "it ends with '.' or ' '";
  for (unsigned char c : id) {
    if (std::string_view("<>:\"/\\|?*").find(static_cast<char>(c)) != std::string_view::npos)
      return std::string("it holds '") + static_cast<char>(c) + "'";
    if (c < 0x20 || c == 0x7f) return "it holds a control character";
  }
  // C1 controls (C2 80..9F) and bidirectional overrides and isolates (E2 80 AA..AE, E2 81
  // A6..A9), which a terminal would obey wherever an id is shown.
  for (size_t i = 0; i + 1 < id.size(); ++i) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(id[k]); };
    if ((b(i) == 0xC2 && b(i + 1) >= 0x80 && b(i + 1) <= 0x9F) ||
        (i + 2 < id.size() && b(i) == 0xE2 &&
         ((b(i + 1) == 0x80 && b(i + 2) >= 0xAA && b(i + 2) <= 0xAE) ||
          (b(i + 1) == 0x81 && b(i + 2) >= 0xA6 && b(i + 2) <= 0xA9))))
      return "it holds a control character";
  }
  if (windows_device_name(id)) return "it is a Windows device name";
  return std::nullopt;
}

void require_valid_agent_id(std::string_view id) {
  if (auto problem = agent_id_problem(id)) throw Fatal("Invalid agent id", *problem);
}

fs::path vekery_folder(const fs::path& home) { return home / "vekery"; }
fs::path pulses_folder(const fs::path& home) { return home / "pulses"; }

fs::path pulse_lock_path(const fs::path& pulse) { return fs::path(pulse) += ".lock"; }

namespace {

AgentPaths paths_of(const fs::path& home, const fs::path& vekery, std::string_view id) {
  require_valid_agent_id(id);
  AgentPaths p;
  p.id = std::string(id);
  p.home = home;
  p.vekery = vekery;
  p.perch = p.vekery / os::utf8_path(id);
  p.inbox = p.perch / "inbox";
  p.info = p.perch / "info.json";
  p.ready = p.perch / "ready";
  p.status = p.perch / "status";
  p.idle = p.perch / ".idle-ready";
  p.busy = p.perch / ".busy";
  p.print_lock = p.perch / "print.lock";
  p.stop = p.perch / ".stop";
  p.has_messages = p.perch / ".has-messages";
  p.spool = p.perch / "spool.db";
  p.lock = p.perch / "agent.lock";
  p.pulses = pulses_folder(home);
  p.pulse = p.pulses / (os::utf8_path(id) += ".json");
  p.pulse_lock = pulse_lock_path(p.pulse);
  return p;
}

}  // namespace

AgentPaths agent_paths(const fs::path& home, std::string_view id) {
  return paths_of(home, vekery_folder(home), id);
}

AgentPaths agent_paths_in(const fs::path& vekery, std::string_view id) {
  return paths_of(vekery.parent_path(), vekery, id);
}

std::string normalize_path(const fs::path& path) {
  std::string s = os::path_lossy(path);
  for (char& c : s)
    if (c == '\\') c = '/';
  if (s.starts_with("//?/")) s.erase(0, 4);
  return s;
}

void remove_msg_files(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (p.filename().extension() == ".msg") {
      std::error_code rm;
      if (!it->is_directory(rm)) fs::remove(p, rm);
    }
  }
}

Result<> request_stop(const AgentPaths& at) {
  if (os::look_at(at.stop).kind != os::EntryKind::missing) return {};
  return os::write_in_place(at.stop, "");
}

bool withdraw_stop(const AgentPaths& at) {
  // Moved aside in one step, so that the agent either took it before or never sees it.
  const fs::path aside =
      at.perch / os::utf8_path(".stop-withdrawn-" + std::to_string(os::current_pid()));
  if (!os::rename_replace(at.stop, aside)) return false;
  std::error_code ec;
  fs::remove_all(aside, ec);
  return true;
}

void clear_agent_markers(const AgentPaths& at) {
  for (const fs::path& marker : {at.ready, at.perch / "poison", at.idle, at.has_messages}) {
    std::error_code ec;
    fs::remove(marker, ec);
  }
  remove_msg_files(at.inbox);
}

std::string new_session_id() {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  if (ns < 0) throw Fatal("System clock before UNIX epoch");
  return std::to_string(ns) + "-" + std::to_string(os::current_pid());
}

}  // namespace kiv::vekery
