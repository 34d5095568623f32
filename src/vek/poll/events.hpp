#pragma once
// Event lines: how delivered messages and fired alarms reach the host on standard output.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kiv::poll {

// The event line (without its line feed) for one delivered row or received message. `kind` is
// the kind its spool row records (spool::kKindAlarm for a firing; empty for a message): only a
// firing becomes an alarm event, whatever a message's text or claimed sender.
std::string render_event(std::string_view agent_id, std::string_view from, std::string_view body,
                         std::string_view kind);

// Prints render_event and a line feed in one write; a failed write is fatal.
void emit_event(std::string_view agent_id, std::string_view from, std::string_view body,
                std::string_view kind = {});

bool is_event_markup(std::string_view text);
std::string escape_attr(std::string_view text);
std::string escape_text(std::string_view text);
// Sender and body of a text carrying the "__REPLY_TO__:" marker; trailing line feeds dropped.
std::pair<std::string, std::string> split_reply_to(std::string_view text);
std::string file_drop_event(std::string_view kind, std::string_view path, std::string_view from);

}  // namespace kiv::poll
