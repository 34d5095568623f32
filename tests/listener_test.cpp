#include "common/listener.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/types.hpp"
#include "support/home.hpp"
#include "support/net_util.hpp"
#include "support/temp_home.hpp"
#include "support/time_scale.hpp"

namespace kiv::listener {
namespace {

using namespace std::chrono_literals;
using kiv::testing::connect_and_send;
using kiv::testing::read_file;
using kiv::testing::scaled;
using kiv::testing::TempHome;
using kiv::testing::write_file;

const char* kRecord =
    R"({"vek_id":"a1","started":"S","mode":"msg","pid":77,"session_id":"s","state":"live","extra":1})";

class ListenerTest : public TempHome {
 protected:
  AgentListener bind(const std::string& id, std::chrono::milliseconds slice = 100ms) {
    auto l = bind_listener(kiv::testing::agent_at(id), slice);
    EXPECT_TRUE(l.has_value()) << l.error();
    return std::move(*l);
  }
  fs::path base() { return home_ / "vekery"; }
  uint16_t port_of(const std::string& id) {
    auto a = registry::lookup_address(id, base()).value_or(std::nullopt);
    EXPECT_TRUE(a.has_value());
    return static_cast<uint16_t>(std::stoi(a->substr(a->rfind(':') + 1)));
  }
  // Polls until a message is handed out, for at most `limit` (stretched on slow builds).
  std::optional<std::string> next_message(AgentListener& l,
                                          std::chrono::milliseconds limit = 3000ms) {
    std::optional<std::string> got;
    const auto until = Clock::now() + scaled(limit);
    while (!got && Clock::now() < until) got = poll_message(l, Clock::now() + 100ms);
    return got;
  }
  void write_record(const std::string& id) {
    fs::create_directories(base() / id);
    write_file(base() / id / "info.json", kRecord);
  }
};

TEST_F(ListenerTest, EachAgentGetsItsOwnRegisteredPort) {
  auto a = bind("a1");
  auto b = bind("b1");
  EXPECT_EQ(registry::lookup_address("a1", base()).value_or(std::nullopt),
            "127.0.0.1:" + std::to_string(*os::local_port(a.socket)));
  EXPECT_NE(port_of("a1"), port_of("b1"));
  EXPECT_EQ(a.poll_slice_ms, 100u);
  close_quiet(a);
  close_quiet(b);
}

TEST_F(ListenerTest, WaitIsCappedBySliceAndDeadline) {
  auto l = bind("a1", 100ms);
  auto t0 = Clock::now();
  EXPECT_EQ(poll_message(l, t0 + scaled(5s)), std::nullopt);
  const auto waited = Clock::now() - t0;
  EXPECT_GE(waited, 95ms);
  EXPECT_LT(waited, scaled(400ms));
  t0 = Clock::now();
  EXPECT_EQ(poll_message(l, t0 - 1s), std::nullopt);
  EXPECT_LT(Clock::now() - t0, scaled(50ms));
  close_quiet(l);
}

TEST_F(ListenerTest, WaitingMessageIsReturnedAtOnce) {
  auto l = bind("a1", scaled(1000ms));
  auto client = connect_and_send(port_of("a1"), protocol::encode_frame("hello\n"));
  const auto t0 = Clock::now();
  EXPECT_EQ(poll_message(l, t0 + scaled(5s)), "hello\n");
  EXPECT_LT(Clock::now() - t0, scaled(500ms));
  close_quiet(l);
}

TEST_F(ListenerTest, ClosingQuietlyOrBusy) {
  write_record("a1");
  {
    auto l = bind("a1");
    close_quiet(l);
    EXPECT_TRUE(l.closed);
    EXPECT_EQ(registry::lookup_address("a1", base()).value_or(std::nullopt), std::nullopt);
    EXPECT_EQ(read_file(base() / "a1" / "info.json"), kRecord);
  }
  EXPECT_EQ(read_file(base() / "a1" / "info.json"), kRecord);  // destroying a closed one: nothing
  {
    auto l = bind("a1");
    close_busy(l);
    EXPECT_EQ(registry::lookup_address("a1", base()).value_or(std::nullopt), std::nullopt);
  }
  const std::string busy =
      R"({"vek_id":"a1","started":"S","mode":"msg","pid":"BUSY","session_id":"s","state":"live"})";
  EXPECT_EQ(read_file(base() / "a1" / "info.json"), busy);
}

TEST_F(ListenerTest, DestroyingAnOpenListenerClosesItBusy) {
  write_record("a1");
  {
    auto l = bind("a1");
    AgentListener moved(std::move(l));  // the moved-from shell must not unregister twice
    EXPECT_TRUE(registry::lookup_address("a1", base()).value_or(std::nullopt).has_value());
  }
  EXPECT_EQ(registry::lookup_address("a1", base()).value_or(std::nullopt), std::nullopt);
  EXPECT_NE(read_file(base() / "a1" / "info.json").find(R"("pid":"BUSY")"), std::string::npos);
}

TEST_F(ListenerTest, MarkBusyLeavesBadOrMissingFilesAlone) {
  mark_busy(root_ / "missing.json");
  EXPECT_FALSE(fs::exists(root_ / "missing.json"));
  write_file(root_ / "bad.json", R"({"pid":1})");
  mark_busy(root_ / "bad.json");
  EXPECT_EQ(read_file(root_ / "bad.json"), R"({"pid":1})");
}

TEST_F(ListenerTest, StalledClientsDoNotHoldTheWait) {
  auto l = bind("a1", 200ms);
  const uint16_t port = port_of("a1");
  std::vector<os::Socket> silent;
  for (int i = 0; i < 20; ++i) silent.push_back(connect_and_send(port, ""));
  auto half = connect_and_send(port, protocol::encode_frame("never finished").substr(0, 7));
  auto huge = connect_and_send(port, std::string("\x01\x00\x00\x01", 4));
  auto bad = connect_and_send(port, protocol::encode_frame("\xFF\xFE"));
  auto good = connect_and_send(port, protocol::encode_frame("through\n"));

  const auto t0 = Clock::now();
  std::optional<std::string> got;
  while (!got && Clock::now() - t0 < scaled(3s)) got = poll_message(l, Clock::now() + 200ms);
  EXPECT_EQ(got, "through\n");
  // The stalled connections are still held (none has reached its timeout), so they did not
  // make the good one wait for them.
  EXPECT_GE(l.pending.size(), 21u);
  EXPECT_LT(Clock::now() - t0, scaled(1s));

  // Every stalled connection is dropped about 2 s after its last progress.
  while (!l.pending.empty() && Clock::now() - t0 < kFrameTimeout + scaled(500ms))
    poll_message(l, Clock::now() + 200ms);
  EXPECT_TRUE(l.pending.empty());
  EXPECT_GE(Clock::now() - t0, kFrameTimeout - 100ms);
  ASSERT_TRUE(wait_readable(half, static_cast<int32_t>(scaled(5s).count())))
      << "the server side should have closed";
  char c;
  auto n = half.read_some(&c, 1);
  EXPECT_TRUE(!n || *n == 0) << "the server side should have closed";
  close_quiet(l);
}

// The reader's side of a connection the listener let go: 0 (an orderly end, after it read the
// whole frame) or an error (a reset: closed unread).
// Whether the peer ended the connection in order within `within`. Asked whether something the
// agent has done already ended it, the answer needs no more than a moment on loopback.
bool ended_in_order(os::Socket& client, std::chrono::milliseconds within = scaled(5s)) {
  if (!wait_readable(client, static_cast<int32_t>(within.count()))) return false;  // never ended
  client.set_nonblocking(false);
  char c;
  auto n = client.read_some(&c, 1);
  return n.has_value() && *n == 0;
}

TEST_F(ListenerTest, AFullPendingSetLeavesNewConnectionsInTheBacklog) {
  auto l = bind("a1", 100ms);
  const uint16_t port = port_of("a1");
  std::vector<os::Socket> idle;
  for (size_t i = 0; i < kMaxPending + 40; ++i) idle.push_back(connect_and_send(port, ""));
  poll_message(l, Clock::now() + 100ms);  // the set fills up
  std::vector<os::Socket> senders;
  for (int i = 0; i < 5; ++i)
    senders.push_back(connect_and_send(port, protocol::encode_frame("m" + std::to_string(i))));
  std::vector<std::string> got;
  const auto until = Clock::now() + scaled(6s);
  while (got.size() < 5 && Clock::now() < until) {
    if (auto m = poll_message(l, Clock::now() + 100ms)) got.push_back(*m);
    EXPECT_LE(l.pending.size(), kMaxPending);
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4"}));
  acknowledge(l);
  for (auto& s : senders) EXPECT_TRUE(ended_in_order(s));
  close_quiet(l);
}

TEST_F(ListenerTest, ProgressNotAgeDecidesWhenAConnectionIsDropped) {
  auto l = bind("a1", 100ms);
  const std::string frame = protocol::encode_frame("slow but steady");
  auto late = connect_and_send(port_of("a1"), frame.substr(0, 6));
  poll_message(l, Clock::now() + 100ms);
  ASSERT_EQ(l.pending.size(), 1u);
  // The rest arrives while the loop is busy elsewhere (a host reading its output slowly) for
  // longer than the frame timeout. The time that passes is what is under test: these sleeps
  // are the loop's busy spell, not waits for a state.
  std::this_thread::sleep_for(100ms);
  kiv::testing::send_all(late, frame.substr(6));
  std::this_thread::sleep_for(kFrameTimeout + 500ms);
  EXPECT_EQ(poll_message(l, Clock::now() + 100ms), "slow but steady");

  // A sender that trickles its frame over more than the timeout keeps its connection. Its
  // pieces come half a timeout apart, so a slow build still delivers each well in time.
  const std::string frame2 = protocol::encode_frame("trickle");  // 11 bytes
  auto trickle = connect_and_send(port_of("a1"), frame2.substr(0, 3));
  std::optional<std::string> got;
  for (size_t from : {3, 6, 9}) {
    const auto until = Clock::now() + kFrameTimeout / 2;
    while (!got && Clock::now() < until) got = poll_message(l, Clock::now() + 100ms);
    kiv::testing::send_all(trickle, frame2.substr(from, 3));
  }
  const auto until = Clock::now() + scaled(1s);
  while (!got && Clock::now() < until) got = poll_message(l, Clock::now() + 100ms);
  EXPECT_EQ(got, "trickle");
  close_quiet(l);
}

// Heavy on memory and copying, and no thread of the product is involved (the senders are the
// test's own): ThreadSanitizer would only make it slow, so its build leaves it out.
TEST_F(ListenerTest, BytesHeldForUnfinishedFramesAreBounded) {
  if (kiv::testing::under_thread_sanitizer()) GTEST_SKIP() << "no threads of the product here";
  auto l = bind("a1", 100ms);
  const uint16_t port = port_of("a1");
  const size_t n = 6;  // 6 x 16 MiB is more than the bound
  std::vector<std::thread> clients;
  for (size_t i = 0; i < n; ++i)
    clients.emplace_back([port, i] {
      // The frame is ready before the connection is made: an accepted connection that sends
      // nothing for the listener's frame timeout is dropped, however slow the build.
      std::string frame = protocol::encode_frame(std::string(protocol::MAX_MESSAGE_BYTES - 1, 'a'));
      frame.back() = static_cast<char>('0' + i);
      auto s = os::connect_tcp("127.0.0.1", port, 2000);
      ASSERT_TRUE(s.has_value());
      kiv::testing::send_all(*s, frame);
      char c;
      (void)s->read_some(&c, 1);  // until the listener lets go
    });
  std::vector<std::string> got;
  const auto until = Clock::now() + scaled(30s);
  while (got.size() < n && Clock::now() < until)
    if (auto m = poll_message(l, Clock::now() + 100ms)) {
      got.push_back(std::move(*m));
      acknowledge(l);
    }
  const size_t most = l.reserved_peak;
  for (auto& t : clients) t.join();
  ASSERT_EQ(got.size(), n);
  std::set<char> last;
  for (const auto& m : got) {
    EXPECT_EQ(m.size(), protocol::MAX_MESSAGE_BYTES - 1);
    last.insert(m.back());
  }
  EXPECT_EQ(last.size(), n);
  EXPECT_LE(most, kMaxPendingBytes);
  EXPECT_GT(most, 0u);
  close_quiet(l);
}

// A sender learns its frame was taken only once the text is in safe hands; a sender that gave
// up first (and spooled it) does not get it printed as well.
TEST_F(ListenerTest, FramesAreAcknowledgedOnlyWhenHandled) {
  auto l = bind("a1", 100ms);
  const uint16_t port = port_of("a1");
  auto sender = connect_and_send(port, protocol::encode_frame("taken"));
  std::optional<std::string> got = next_message(l);
  ASSERT_EQ(got, "taken");
  EXPECT_FALSE(wait_readable(sender, 300));  // no end yet: not printed or spooled so far
  acknowledge(l);
  EXPECT_TRUE(ended_in_order(sender));

  // Given time to cross the loopback, first the frame and then the reset: neither shows on the
  // listener's side before it takes the connection, which would hand the frame out. (An abort
  // drops what has not left yet, and a reset not yet arrived lets the frame through.)
  auto quitter = connect_and_send(port, protocol::encode_frame("given up"));
  std::this_thread::sleep_for(100ms);
  quitter.abort();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(poll_message(l, Clock::now() + 300ms), std::nullopt);
  EXPECT_TRUE(l.unacknowledged.empty());
  close_quiet(l);
  EXPECT_EQ(spool::count_pending("a1", base()).value_or(-1), 0);
}

// The loop leaves through a failure (standard output gone, say) with a frame handed out and not
// printed: the clean-up spools and acknowledges what it took itself, and resets that one, so
// that its sender spools it rather than count it delivered.
TEST_F(ListenerTest, ClosingAcknowledgesOnlyWhatItSpooled) {
  auto l = bind("a1", 100ms);
  const uint16_t port = port_of("a1");
  auto handed = connect_and_send(port, protocol::encode_frame("handed out"));
  std::optional<std::string> got = next_message(l);
  ASSERT_EQ(got, "handed out");
  auto waiting = connect_and_send(port, protocol::encode_frame("still waiting"));
  EXPECT_TRUE(close_quiet(l).empty());
  EXPECT_FALSE(ended_in_order(handed, scaled(200ms)));
  EXPECT_TRUE(ended_in_order(waiting));
  EXPECT_EQ(kiv::testing::take_delivery("a1", base()).value(),
            std::vector<std::string>{"still waiting"});
}

// Right before the loop prints a frame it asks whether the sender still waits for it. A sender
// of this system ends its side in order after the frame and resets when it gives up: the reset
// must be seen behind that orderly end too.
TEST_F(ListenerTest, ASenderThatGaveUpAfterTheHandOverIsNoticed) {
  auto l = bind("a1", 100ms);
  EXPECT_TRUE(sender_still_waiting(l));  // nothing handed out
  for (bool ended_its_side_first : {false, true}) {
    SCOPED_TRACE(ended_its_side_first ? "after an orderly end of its side" : "reset alone");
    auto quitter = connect_and_send(port_of("a1"), protocol::encode_frame("slow host"));
    if (ended_its_side_first) {
      ASSERT_TRUE(quitter.shutdown_write());
    }
    std::optional<std::string> got = next_message(l);
    ASSERT_EQ(got, "slow host");
    EXPECT_TRUE(sender_still_waiting(l));
    quitter.abort();
    EXPECT_TRUE(kiv::testing::eventually([&] { return !sender_still_waiting(l); }));
    acknowledge(l);
  }
  close_quiet(l);
}

TEST_F(ListenerTest, ClosingSpoolsTheFramesStillWaiting) {
  auto l = bind("a1", 100ms);
  const uint16_t port = port_of("a1");
  poll_message(l, Clock::now());
  std::vector<os::Socket> clients;
  for (int i = 0; i < 20; ++i)
    clients.push_back(connect_and_send(
        port, protocol::encode_frame(protocol::build_payload("s", std::to_string(i)))));
  // One frame still arriving as the agent stops, one connection that never sends.
  const std::string frame = protocol::encode_frame("late");
  auto late = connect_and_send(port, frame.substr(0, 5));
  auto stuck = connect_and_send(port, frame.substr(0, 6));
  std::thread finish([&] {
    std::this_thread::sleep_for(200ms);  // a slow sender: its pause is the case under test
    kiv::testing::send_all(late, frame.substr(5));
  });
  const auto t0 = Clock::now();
  const auto left = close_quiet(l);
  finish.join();
  EXPECT_TRUE(left.empty());
  EXPECT_LT(Clock::now() - t0, kCloseReadTime + scaled(500ms));
  EXPECT_EQ(registry::lookup_address("a1", base()).value_or(std::nullopt), std::nullopt);
  auto rows = spool::peek_undelivered("a1", base()).value();
  std::set<std::string> bodies;
  for (const auto& r : rows) bodies.insert(r.from_id + ":" + r.body);
  EXPECT_EQ(rows.size(), 21u);
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(bodies.contains("s:" + std::to_string(i))) << i;
  EXPECT_TRUE(bodies.contains(":late"));
  for (auto& c : clients) EXPECT_TRUE(ended_in_order(c));
  // A frame that never finished: its sender sees a reset, so a sender of this system spools it.
  EXPECT_FALSE(ended_in_order(stuck));
}

}  // namespace
}  // namespace kiv::listener
