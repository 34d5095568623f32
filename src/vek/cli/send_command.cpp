// vek send <target> <body | -> [--from <id>]
#include <fmt/format.h>

#include <memory>

#include "common/os/files.hpp"
#include "common/protocol.hpp"
#include "vek/cli/command.hpp"

namespace kiv::cli {

Command send_command(CLI::App& app, const Streams& streams) {
  struct Options {
    std::string target, body, from;
  };
  auto o = std::make_shared<Options>();
  auto* cmd = app.add_subcommand("send", "Send a message to an agent");
  cmd->add_option("target", o->target, "Agent id of the recipient")->required();
  cmd->add_option("body", o->body, "Message text; - reads it from standard input")->required();
  cmd->add_option("--from", o->from, "Sender's agent id");
  Command c;
  c.app = cmd;
  c.note_unknown_agent = false;  // says so itself, with what became of the message
  c.ids = [o] {
    return o->from.empty() ? std::vector{o->target} : std::vector{o->target, o->from};
  };
  c.home = [] { return std::optional(vekery::HomeUse::make); };
  c.run = [o, streams](const std::filesystem::path& home) {
    std::string body = o->body;
    if (body == "-") {
      auto text = stdin_text(streams, "message", protocol::MAX_MESSAGE_BYTES);
      if (!text) return 1;
      body = std::move(*text);
    }
    // A target that has never run here is likely a typo; the message still waits for it (an
    // agent may start later), but the sender hears of it.
    const vekery::AgentPaths target = vekery::agent_paths(home, o->target);
    const bool never_ran = os::look_at(target.info).kind == os::EntryKind::missing;
    auto sent = protocol::send_message_checked(home, o->target, o->from, body);
    if (!sent) {
      os::write_stderr(fmt::format("vek: message not sent: {}\n", sent.error()));
      return 1;
    }
    if (never_ran)
      os::write_stderr(fmt::format(
          "vek: no agent {} has ever run here; the message waits in its spool for one that "
          "starts later (check the id: vek agents lists those known)\n",
          o->target));
    return 0;
  };
  return c;
}

}  // namespace kiv::cli
