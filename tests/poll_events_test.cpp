#include "vek/poll_events.hpp"

#include <gtest/gtest.h>

namespace kiv::poll {
namespace {

TEST(Events, Escaping) {
  EXPECT_EQ(escape_text("a<b & \"c\"\nd"), "a&lt;b &amp; &quot;c&quot;<br>d");
  EXPECT_EQ(escape_attr("a<b & \"c\"\nd"), "a&lt;b &amp; &quot;c&quot;\nd");
  EXPECT_EQ(escape_text("&lt;"), "&amp;lt;");
  EXPECT_EQ(escape_text("'\r\t"), "'\r\t");
}

TEST(Events, SplitReplyTo) {
  struct Case {
    std::string text, from, body;
  };
  const Case cases[] = {
      {"__REPLY_TO__:b-1\nping\n\n", "b-1", "ping"},
      {"__REPLY_TO__:b-1", "", "__REPLY_TO__:b-1"},
      {"hello\n", "", "hello"},
      {"__REPLY_TO__:x\na\r\n", "x", "a\r"},
      {"__REPLY_TO__:\nbody", "", "body"},
      {"__REPLY_TO__:x\n\nkeep\ninner\n", "x", "\nkeep\ninner"},
  };
  for (const auto& c : cases) {
    auto [from, body] = split_reply_to(c.text);
    EXPECT_EQ(from, c.from) << c.text;
    EXPECT_EQ(body, c.body) << c.text;
  }
}

TEST(Events, ParseTimedPulse) {
  using P = std::optional<TimedPulse>;
  const std::pair<std::string, P> cases[] = {
      {"TIMED PULSE (target=T; fired=F): wake up", TimedPulse{"T", "F", "wake up"}},
      {"TIMED PULSE (target=T; fired=F): a (b): c", TimedPulse{"T", "F", "a (b): c"}},
      {"TIMED PULSE (target=x;fired=y)hello", TimedPulse{"x", "y", "hello"}},
      {"TIMED PULSE (target=x;\xE2\x80\x83 fired=y): m", TimedPulse{"x", "y", "m"}},
      {"TIMED PULSE (target=x): m", std::nullopt},
      {"TIMED PULSE (target=x; when=y): m", std::nullopt},
      {"TIMED PULSE target=x; fired=y: m", std::nullopt},
      {"TIMED PULSE (target=x; fired=y", std::nullopt},
      {"TIMED PULSE (tgt=x; fired=y): m", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_timed_pulse(text), want) << text;
}

TEST(Events, RenderEvent) {
  struct Case {
    const char* name;
    std::string from, body, line;
  };
  const std::string pulse = "TIMED PULSE (target=T&; fired=F\"): wake <up>\nnow";
  const Case cases[] = {
      {"own pulse", "a1", pulse,
       R"(<EVENT type="alarm" target-time="T&amp;" current-time="F&quot;">wake &lt;up&gt;<br>now</EVENT>)"},
      {"someone else's pulse", "b", pulse,
       R"(<EVENT type="msg" from="b">TIMED PULSE (target=T&amp;; fired=F&quot;): wake &lt;up&gt;<br>now</EVENT>)"},
      {"own text that is no pulse", "a1", "TIMED PULSE (target=x): y",
       R"(<EVENT type="msg" from="a1">TIMED PULSE (target=x): y</EVENT>)"},
      {"markup passes through", "b", R"(<EVENT type="file_drop" kind="k"></EVENT>)",
       R"(<EVENT type="file_drop" kind="k"></EVENT>)"},
      {"half markup is escaped", "b", "<EVENT x",
       R"(<EVENT type="msg" from="b">&lt;EVENT x</EVENT>)"},
      {"sender quoted", "q\"s", "hi", R"(<EVENT type="msg" from="q&quot;s">hi</EVENT>)"},
      {"no sender", "", "hi", R"(<EVENT type="msg" from="">hi</EVENT>)"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_event("a1", c.from, c.body), c.line) << c.name;
}

TEST(Events, FileDropEvent) {
  EXPECT_EQ(
      file_drop_event("signoff", "C:/w/.claude/a&b.md", "a\"1"),
      R"(<EVENT type="file_drop" kind="signoff" path="C:/w/.claude/a&amp;b.md" from="a&quot;1"></EVENT>)");
  EXPECT_TRUE(is_event_markup(file_drop_event("k", "p", "f")));
}

}  // namespace
}  // namespace kiv::poll
