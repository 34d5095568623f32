#pragma once
// The tool's home and every folder and file beneath it, project identity and session ids.
// Nothing is cached: each call reads the environment and the file system afresh.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::vekery {

namespace fs = std::filesystem;

// The home's path: KIV_HOME when set and not empty, else the platform default. Nothing is
// checked or made.
fs::path home_path();
// The home, made when missing (with every missing folder above it, each owner-only) and
// checked before anything in it is used: every folder on the way to it is this user's or
// root's and writable by nobody else (a sticky folder such as /tmp aside), and the home is a
// folder of this user (a link to one only on the same terms). Throws kiv::Fatal with one line
// naming what is at fault otherwise.
fs::path home_dir();
// The same check for a command that only reads: none, with nothing made, when the home does
// not exist.
std::optional<fs::path> existing_home();
// The platform default home (not created).
fs::path default_home_dir();

// The default-home rules as pure functions of the variables they read.
fs::path windows_default_home(const std::optional<std::string>& localappdata,
                              const std::optional<std::string>& userprofile);
fs::path posix_default_home(const std::optional<std::string>& xdg_data_home,
                            const std::optional<std::string>& home);

// Why a text cannot be an agent id (it becomes one path component on every platform that may
// share the home), or none when it can: empty, longer than 200 bytes, not valid UTF-8,
// beginning with '.', ending with '.' or ' ', holding one of < > : " / \\ | ? * or a control
// character, or a Windows device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, any case, with or
// without an extension).
std::optional<std::string> agent_id_problem(std::string_view id);
// Throws kiv::Fatal("Invalid agent id: ...") for an id that cannot be used.
void require_valid_agent_id(std::string_view id);

// A folder of the home this user's own: made (owner-only, with its parents) when missing,
// refused when something else is there (a file, a link, another user's folder planted in an
// open home), and closed to others (told on stderr) before anything in it is used, so that
// nobody else can swap a name in it.
struct FolderProblem {
  enum Step { create, not_own } step;
  std::string message;  // names the folder and says why
};
std::expected<void, FolderProblem> own_folder(const fs::path& path);

fs::path vekery_dir();                     // home/vekery, created when missing
fs::path pulses_dir();                     // home/pulses, created when missing
fs::path agent_dir(std::string_view id);   // vekery/<id>
fs::path info_path(std::string_view id);   // vekery/<id>/info.json
fs::path ready_path(std::string_view id);  // vekery/<id>/ready

// Path as text with forward slashes and without the extended-length prefix.
std::string normalize_path(const fs::path& path);

// Removes the agent's markers and inbox message files; every failure is ignored.
void clear_agent_markers(const fs::path& agent_folder);

// Removes every file with the extension exactly "msg" directly in `folder`; failures ignored.
void remove_msg_files(const fs::path& folder);

// Nanoseconds since 1970, "-", the process id.
std::string new_session_id();

// Project identity.
std::vector<std::string> project_names();
std::optional<std::string> git_root_name(const fs::path& start);
std::optional<std::string> git_remote_name(const fs::path& folder);
std::optional<std::string> repo_name_from_remote(std::string_view url);
void record_project_history(std::string_view id, const std::vector<std::string>& names);

}  // namespace kiv::vekery
