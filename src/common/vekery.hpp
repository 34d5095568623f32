#pragma once
// The tool's home and every folder and file beneath it, project identity and session ids.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace kiv::vekery {

namespace fs = std::filesystem;

// How an entry point uses the home.
enum class HomeUse {
  name_only,  // only its path: nothing is looked at (a dry run)
  read,       // checked when it exists; nothing is made
  make,       // made when missing (with every missing folder above it, each owner-only)
};
// The home, worked out once by each entry point (every command of `vek`, the poll entry, the
// regression fixture) and passed down: nothing below an entry reads the environment for it.
// Its path is KIV_HOME when set and not empty, else the platform default. Unless `use` is
// name_only it is checked before anything in it is used: every folder on the way to it is this
// user's or root's and writable by nobody else (a sticky folder such as /tmp aside), and the
// home is a folder of this user (a link to one only on the same terms), and so are its own
// folders (vekery, pulses) when they are there, never links. The error is one line naming what
// is at fault ("The kiv home is not safe: ...").
Result<fs::path> resolve_home(HomeUse use);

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

// What of the home had to be closed to other users (an older version's folders, or those the
// Windows build made under Wine, whose files and folders are 0644/0755 there) is told once per
// command, not once per file: each closing is noted, and say_closed() says all noted so far in
// one line on stderr, once, and forgets them. Safe on any thread.
void note_closed(const fs::path& path);
void say_closed();

// A folder of the home this user's own: made (owner-only, with its parents) when missing,
// refused when something else is there (a file, a link, another user's folder planted in an
// open home), and closed to others (noted for say_closed) before anything in it is used, so that
// nobody else can swap a name in it. The error names the folder and says why; its kind is
// `not_own` when something else is there.
Result<> own_folder(const fs::path& path);

// own_folder for a folder the caller cannot go on without: throws kiv::Fatal("<message>: ...")
// when it cannot be made, ("The kiv home is not private: ...") when something else is there.
void ensure_folder(const fs::path& path, const char* message);

// Whether the folder at `path` is still the one of `identity` (os::own_folder_id) a running
// agent kept from its start (true when none is given); says on the trace when it is not.
bool still_kept(const fs::path& path, std::optional<uint64_t> identity);

// Every path of one agent, named once from the home and its id. Making one reads and changes
// nothing on disk; the folders are made by the steps that need them (ensure_folder).
struct AgentPaths {
  std::string id;         // the agent's id (a valid one)
  fs::path home;          // the kiv home
  fs::path vekery;        // <home>/vekery: every agent's perch, and the registry
  fs::path perch;         // <vekery>/<id>
  fs::path inbox;         // <perch>/inbox
  fs::path info;          // <perch>/info.json: the agent's record
  fs::path ready;         // <perch>/ready: the agent runs
  fs::path status;        // <perch>/status
  fs::path idle;          // <perch>/.idle-ready: the host takes events now
  fs::path busy;          // <perch>/.busy: the host said it is busy (vek busy); wins over idle
  fs::path print_lock;    // <perch>/print.lock: held by the agent while it prints a batch
  fs::path stop;          // <perch>/.stop: asks the agent to stop
  fs::path has_messages;  // <perch>/.has-messages: the spool got rows
  fs::path spool;         // <perch>/spool.db
  fs::path lock;          // <perch>/agent.lock: held by the running agent of the id
  fs::path pulses;        // <home>/pulses
  fs::path pulse;         // <pulses>/<id>.json: the agent's alarms
  fs::path pulse_lock;    // <pulse>.lock: held by every writer of the pulse file
};
// <home>/vekery: every agent's perch, and the registry.
fs::path vekery_folder(const fs::path& home);
// <home>/pulses: every agent's pulse file.
fs::path pulses_folder(const fs::path& home);
// <pulse>.lock, for any pulse file.
fs::path pulse_lock_path(const fs::path& pulse);
// Throws kiv::Fatal("Invalid agent id: ...") for an id that cannot be used.
AgentPaths agent_paths(const fs::path& home, std::string_view id);
// The same, for a caller that holds the vekery folder (the perch and its files lie in it).
AgentPaths agent_paths_in(const fs::path& vekery, std::string_view id);

// Removes the agent's markers and inbox message files; every failure is ignored.
void clear_agent_markers(const AgentPaths& at);

// A request that the agent running in the perch stop: its `.stop` marker, which the agent
// removes when it obeys. Each requester (`vek stop`, a fresh start taking the id over) asks
// again while it waits whenever the marker is gone and the agent still runs, so that another
// requester that gave up and withdrew does not take its request away.
Result<> request_stop(const AgentPaths& at);
// Takes a request back: true when it was withdrawn before the agent took it, false when the
// marker was gone already (the agent took it, and is ending).
bool withdraw_stop(const AgentPaths& at);

// Path as text with forward slashes and without the extended-length prefix.
std::string normalize_path(const fs::path& path);

// Removes every file with the extension exactly "msg" directly in `folder`; failures ignored.
void remove_msg_files(const fs::path& folder);

// Nanoseconds since 1970, "-", the process id.
std::string new_session_id();

// Project identity.
std::vector<std::string> project_names();
std::optional<std::string> git_root_name(const fs::path& start);
std::optional<std::string> git_remote_name(const fs::path& folder);
std::optional<std::string> repo_name_from_remote(std::string_view url);
// Adds the names not yet there to the "project_history" of the agent's record `info`.
void record_project_history(const fs::path& info, const std::vector<std::string>& names);

}  // namespace kiv::vekery
