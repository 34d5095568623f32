/*
 * Turns what reaches an agent into one line of EVENT markup and puts it on standard output.
 * emit_event hands its arguments to render_event, which picks the pass-through, alarm or msg form,
 * and then adds the closing line feed itself. Because a line feed ends an event, the body in each
 * form goes through line_break_at, directly or by way of the escape functions. Nothing is kept
 * between calls.
 */
#include "vek/poll_events.hpp"

#include "common/spool.hpp"

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/os/console.hpp"
#include "common/protocol.hpp"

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
  // Callers keep i below text.size(), since substr throws past the end. No entry begins another,
  // so their order is free.
  for (const auto& [raw, ref] : kBreaks)
    if (text.substr(i).starts_with(raw)) {
      out += ref;
      return raw.size();
    }
  // Zero tells the caller that out is untouched and the byte at i is still to be written.
  return 0;
}

// line_breaks changes only what a line feed becomes: a br tag in text, &#10; in an attribute. A CR
// LF pair in text therefore gives &#13; and then the br tag.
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
          // i moves past the whole sequence, up to three bytes, and continue skips the ++i that
          // would drop the next character.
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
  // The strict size test keeps the bare id "-psyche" from matching an empty sender; "a-psyche" is
  // owned by "a".
  return agent_id.size() > kSuffix.size() && agent_id.ends_with(kSuffix) &&
         from == agent_id.substr(0, agent_id.size() - kSuffix.size());
}

// Unicode white space at the start of UTF-8 text.
size_t leading_space(std::string_view s) {
  static constexpr std::string_view kMulti[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  size_t i = 0;
  for (;;) {
    if (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) {
      ++i;
      continue;
    }
    bool matched = false;
    for (auto m : kMulti)
      if (s.substr(i).starts_with(m)) {
        i += m.size();
        matched = true;
        break;
      }
    // At the end of s the substr above is empty and matches nothing, so text that is all white
    // space returns its full size.
    if (!matched) return i;
  }
}

}  // namespace

std::string escape_attr(std::string_view text) { return escape(text, false); }
std::string escape_text(std::string_view text) { return escape(text, true); }

bool is_event_markup(std::string_view text) {
  return text.starts_with("<EVENT ") && text.ends_with("</EVENT>");
}

// "TIMED PULSE (target=08:00; fired=08:01): wake" gives "08:00", "08:01" and "wake". Any departure
// from the header's form gives nullopt, on which render_event falls back to a plain message.
std::optional<TimedPulse> parse_timed_pulse(std::string_view text) {
  constexpr std::string_view kPrefix = "TIMED PULSE (";
  if (!text.starts_with(kPrefix)) return std::nullopt;
  const std::string_view rest = text.substr(kPrefix.size());
  // The first ')' ends the header, so the message may hold parentheses but target and fired may
  // not.
  const size_t close = rest.find(')');
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view header = rest.substr(0, close);
  std::string_view tail = rest.substr(close + 1);
  if (tail.starts_with(": ")) tail.remove_prefix(2);
  if (!header.starts_with("target=")) return std::nullopt;
  const std::string_view fields = header.substr(7);
  const size_t semi = fields.find(';');
  if (semi == std::string_view::npos) return std::nullopt;
  std::string_view after = fields.substr(semi + 1);
  after.remove_prefix(leading_space(after));
  if (!after.starts_with("fired=")) return std::nullopt;
  return TimedPulse{std::string(fields.substr(0, semi)), std::string(after.substr(6)),
                    std::string(tail)};
}

std::pair<std::string, std::string> split_reply_to(std::string_view text) {
  return protocol::split_payload(text);
}

// The result has the start, the end and the single line that render_event asks of ready-made
// markup, so it passes through there when the owner sends it.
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
  // An alarm whose body does not parse is not lost: it drops to the msg form below.
  if (kind == spool::kKindAlarm) {
    if (auto p = parse_timed_pulse(body))
      return fmt::format(R"(<EVENT type="alarm" target-time="{}" current-time="{}">{}</EVENT>)",
                         escape_attr(p->target), escape_attr(p->fired), escape_text(p->message));
  }
  return fmt::format(R"(<EVENT type="msg" from="{}">{}</EVENT>)", escape_attr(from),
                     escape_text(body));
}

void emit_event(std::string_view agent_id, std::string_view from, std::string_view body,
                std::string_view kind) {
  // The line goes out in one write with its line feed. A failed write throws, so whatever follows
  // this call runs only for an event that was written.
  if (!os::write_stdout(render_event(agent_id, from, body, kind) + "\n"))
    throw Fatal("Failed to write event", "standard output is closed");
}

}  // namespace kiv::poll
