#include "vek/poll/events.hpp"

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/os/console.hpp"
#include "common/protocol.hpp"
#include "common/spool.hpp"
#include "vek/alarms/pulse_text.hpp"

namespace kiv::poll {
namespace {

// Every character a host may take for the end of a line: line feed, carriage return, U+0085,
// U+2028 and U+2029. Written as character references, so that one event stays one line.
size_t line_break_at(std::string_view text, size_t i, std::string& out) {
  static constexpr std::pair<std::string_view, std::string_view> kBreaks[] = {
      {"\n", "&#10;"},
      {"\r", "&#13;"},
      {"\xC2\x85", "&#133;"},
      {"\xE2\x80\xA8", "&#8232;"},
      {"\xE2\x80\xA9", "&#8233;"}};
  for (const auto& [raw, ref] : kBreaks)
    if (text.substr(i).starts_with(raw)) {
      out += ref;
      return raw.size();
    }
  return 0;
}

std::string escape(std::string_view text, bool line_breaks) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\n':
        if (line_breaks) {
          out += "<br>";
          break;
        }
        [[fallthrough]];
      default:
        if (const size_t n = line_break_at(text, i, out)) {
          i += n;
          continue;
        }
        out += c;
    }
    ++i;
  }
  return out;
}

// The text with every line break written as a character reference, nothing else changed.
std::string escape_line_breaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (const size_t n = line_break_at(text, i, out)) {
      i += n;
      continue;
    }
    out += text[i++];
  }
  return out;
}

// The agent that owns a psyche agent: the psyche agent's id without "-psyche".
bool sent_by_owner(std::string_view agent_id, std::string_view from) {
  constexpr std::string_view kSuffix = "-psyche";
  return agent_id.size() > kSuffix.size() && agent_id.ends_with(kSuffix) &&
         from == agent_id.substr(0, agent_id.size() - kSuffix.size());
}

}  // namespace

std::string escape_attr(std::string_view text) { return escape(text, false); }
std::string escape_text(std::string_view text) { return escape(text, true); }

bool is_event_markup(std::string_view text) {
  return text.starts_with("<EVENT ") && text.ends_with("</EVENT>");
}

std::pair<std::string, std::string> split_reply_to(std::string_view text) {
  return protocol::split_payload(text);
}

std::string file_drop_event(std::string_view kind, std::string_view path, std::string_view from) {
  return fmt::format(R"(<EVENT type="file_drop" kind="{}" path="{}" from="{}"></EVENT>)",
                     escape_attr(kind), escape_attr(path), escape_attr(from));
}

std::string render_event(std::string_view agent_id, std::string_view from, std::string_view body,
                         std::string_view kind) {
  // Ready-made event markup is printed as it stands only when it comes from the agent that
  // owns this one (its file-drop events) and is one line; from anyone else it is a message.
  if (is_event_markup(body) && sent_by_owner(agent_id, from) &&
      body.find('\n') == std::string_view::npos)
    return escape_line_breaks(body);
  if (kind == spool::kKindAlarm) {
    if (auto p = new_alarm::parse_timed_pulse(body))
      return fmt::format(R"(<EVENT type="alarm" target-time="{}" current-time="{}">{}</EVENT>)",
                         escape_attr(p->target), escape_attr(p->fired), escape_text(p->message));
  }
  return fmt::format(R"(<EVENT type="msg" from="{}">{}</EVENT>)", escape_attr(from),
                     escape_text(body));
}

void emit_event(std::string_view agent_id, std::string_view from, std::string_view body,
                std::string_view kind) {
  if (!os::write_stdout(render_event(agent_id, from, body, kind) + "\n"))
    throw Fatal("Failed to write event", "standard output is closed");
}

}  // namespace kiv::poll
