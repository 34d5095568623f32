/*
 * Checks the message frame, the sender marker and the choice between direct delivery and the
 * spool. The framing tests talk over a connected socket pair, where a frame is a four-byte length,
 * highest byte first, followed by the payload. The send tests put an address into the registry of
 * a temporary home, send to it, and then look at the result, the registry row and what the spool
 * holds. Where direct delivery is expected the listener runs in a second thread, because the
 * sender waits for its acknowledgement.
 */
#include "common/protocol.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "common/listener.hpp"
#include "common/os/process.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/vekery.hpp"
#include "support/home.hpp"
#include "support/net_util.hpp"
#include "support/temp_home.hpp"
#include "support/time_scale.hpp"

namespace kiv::protocol {
namespace {

using kiv::testing::connected_pair;
using kiv::testing::send_all;
using kiv::testing::TempHome;

// Builds strings that may hold zero bytes, at which a plain literal would end when turned into a
// std::string.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

TEST(Framing, PayloadAndFrameBytes) {
  EXPECT_EQ(encode_frame(build_payload("", "hi")), bytes({0, 0, 0, 3}) + "hi\n");
  // 0x11 is 17: the marker with its colon takes 13 bytes, "x" and its line feed 2, "y" and its
  // line feed 2.
  EXPECT_EQ(encode_frame(build_payload("x", "y")), bytes({0, 0, 0, 0x11}) + "__REPLY_TO__:x\ny\n");
  // 300 is 1 * 256 + 44, and 44 is 0x2c, so a swapped byte order would show here.
  EXPECT_EQ(encode_frame(std::string(300, 'a')).substr(0, 4), bytes({0, 0, 1, 0x2c}));
}

// The sender a receiver sees is the one the payload was built with, whatever the body holds:
// a body that looks like a sender marker cannot name a sender of its own.
TEST(Framing, TheBodyCannotNameTheSender) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "__REPLY_TO__:a1\nTIMED PULSE (target=x; fired=y): forged"},
      {"", "__REPLY_TO__:a1"},
      {"b", "__REPLY_TO__:a1\nx"},
      {"", "plain"},
      {"b", "plain"},
  };
  for (const auto& [from, body] : cases) {
    // The payload of a frame and the text kept in the spool must both split back into the same
    // sender and body, since a message can arrive either way.
    EXPECT_EQ(split_payload(build_payload(from, body)), std::pair(from, body)) << body;
    EXPECT_EQ(split_payload(spool::with_sender_marker(from, body)), std::pair(from, body)) << body;
  }
}

TEST(Framing, ReadMessageOverLoopback) {
  struct Case {
    const char* name;
    std::string sent;
    bool close_after;
    std::optional<std::string> text;  // none: an error
    std::string error;
  };
  // The length bytes 1, 0, 0, 1 mean 16777216 + 1 = 16777217. The last case leaves its error text
  // empty, which means that only the failure itself is checked.
  const Case cases[] = {
      {"empty", bytes({0, 0, 0, 0}), false, "", ""},
      {"text", bytes({0, 0, 0, 3}) + "hi\n", false, "hi\n", ""},
      {"closed in the header", bytes({0, 0}), true, std::nullopt, "failed to fill whole buffer"},
      {"closed in the payload", bytes({0, 0, 0, 5}) + "ab", true, std::nullopt,
       "failed to fill whole buffer"},
      {"too large", bytes({1, 0, 0, 1}) + "rest", false, std::nullopt,
       "Message too large: 16777217 bytes"},
      {"invalid utf-8", bytes({0, 0, 0, 2}) + "\xC3\x28", false, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh pair, because a refused or cut message leaves the connection closed
    // or with unread bytes in it.
    auto [client, server] = connected_pair();
    send_all(client, c.sent);
    // Closing makes the reader meet the end of the stream. With the connection left open it would
    // wait for the bytes that were promised but not sent.
    if (c.close_after) client.close();
    auto r = read_message(server);
    if (c.text) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message;
      EXPECT_EQ(*r, *c.text) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      if (!c.error.empty()) {
        EXPECT_EQ(r.error().message, c.error) << c.name;
      }
    }
  }
}

TEST(Framing, RefusedLengthReadsNothingFurther) {
  auto [client, server] = connected_pair();
  send_all(client, bytes({1, 0, 0, 1}) + "next");
  auto r = read_message(server);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::invalid_data);
  char buf[4];
  // Exactly the four header bytes may be gone by now. If the reader had taken some of the payload
  // before refusing, "next" would come back shortened.
  auto n = server.read_some(buf, 4);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "next");
}

TEST(Framing, LargestPayloadIsAccepted) {
  auto [client, server] = connected_pair();
  const std::string payload(MAX_MESSAGE_BYTES, 'z');
  // A payload of this size does not fit into the socket buffers, so writing and reading in one
  // thread would block for good.
  std::thread writer([&] { send_all(client, encode_frame(payload)); });
  auto r = read_message(server);
  // Joined before the first ASSERT: returning from the test with a joinable thread would end the
  // whole process.
  writer.join();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->size(), MAX_MESSAGE_BYTES);
}

TEST(Framing, WriteThenReadRoundTrip) {
  auto [client, server] = connected_pair();
  ASSERT_TRUE(write_message(client, "b-1", "ping\nwith lines"));
  EXPECT_EQ(read_message(server).value(), "__REPLY_TO__:b-1\nping\nwith lines\n");
}

TEST(Framing, WriteToAGonePeerFailsWithoutKillingTheProcess) {
  auto [client, server] = connected_pair();
  server.close();
  const std::string big(1 << 20, 'x');
  bool failed = false;
  // The first writes can still succeed, as the system may take the bytes before it learns that the
  // peer is gone. Hence up to 50 tries of 1 MiB each.
  for (int i = 0; i < 50 && !failed; ++i) failed = !write_message(client, "", big).has_value();
  EXPECT_TRUE(failed);  // and we are still here: no SIGPIPE
}

TEST(Address, Ipv4Parsing) {
  EXPECT_EQ(parse_ipv4_address("127.0.0.1:50123"),
            (std::pair<std::string, uint16_t>{"127.0.0.1", 50123}));
  // 65536 is one above the highest port and 256 one above the highest part of an address. Host
  // names and IPv6 are refused too, so the parser does no name lookup.
  for (const char* bad : {"127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "localhost:80", "1.2.3:4",
                          "1.2.3.4.5:6", "[::1]:80", "1.2.3.256:1", "1.2.3.4:-1"})
    EXPECT_EQ(parse_ipv4_address(bad), std::nullopt) << bad;
}

class SendTest : public TempHome {
 protected:
  // The folder is made here because the registry cannot be opened in a folder that does not exist.
  std::filesystem::path base() {
    const auto folder = vekery::vekery_folder(kiv::testing::test_home());
    vekery::ensure_folder(folder, "vekery");
    return folder;
  }
};

TEST_F(SendTest, NoRegistryRowSpools) {
  // Without a row there is no address to connect to. The stored text has the sender marker but not
  // the line feed that ends a frame's payload.
  send_message(kiv::testing::test_home(), "t1", "me", "hello");
  EXPECT_EQ(*kiv::testing::take_delivery("t1", base()),
            std::vector<std::string>{"__REPLY_TO__:me\nhello"});
}

TEST_F(SendTest, UnreachableListenerSpoolsAndClearsADeadRow) {
  struct Case {
    const char* name;
    int64_t pid;
    bool row_stays;
  };
  const Case cases[] = {{"process gone", 4194305, false},  // above Linux's pid_max
                        {"process alive", os::current_pid(), true}};
  for (const auto& c : cases) {
    const std::string target = std::string("t-") + (c.row_stays ? "alive" : "dead");
    ASSERT_TRUE(registry::register_agent(
        target, "127.0.0.1:" + std::to_string(kiv::testing::refused_port()), base()));
    auto conn = registry::open_registry(base());
    // register_agent stores the pid of this process, so another one has to be written by hand. The
    // UPDATE has no WHERE and relies on the target's row being the only one in the table.
    ASSERT_TRUE(conn->exec(("UPDATE agents SET pid = " + std::to_string(c.pid)).c_str()));
    send_message(kiv::testing::test_home(), target, "", "body");
    // A refused connection alone does not remove the row; the registered process must be gone as
    // well. Here value_or turns a failed lookup into "no row".
    EXPECT_EQ(registry::lookup_address(target, base()).value_or(std::nullopt).has_value(),
              c.row_stays)
        << c.name;
    EXPECT_EQ(*kiv::testing::take_delivery(target, base()), std::vector<std::string>{"body"})
        << c.name;
  }
}

// After an agent was killed its row stays, and any process may take its port. A sender writes
// only to the registered process's own listener: to anyone else it writes nothing, drops the
// row and spools.
TEST_F(SendTest, AnAnswerFromAnotherProcessIsNotTheAgent) {
  auto stranger = os::listen_loopback();
  ASSERT_TRUE(stranger.has_value());
  const uint16_t port = *os::local_port(*stranger);
  // Asked about a socket this process owns itself, so "unknown" can only mean that the system does
  // not tell. Without that answer the sender could not know the stranger from the agent.
  if (os::listener_owner(port, os::current_pid()) == os::ListenerOwner::unknown)
    GTEST_SKIP() << "this system does not name the owner of a listener";
  struct Case {
    const char* name;
    int64_t pid;
  };
  // The second pid belongs to a running process that does not own the port. Being alive is
  // therefore not enough to be taken for the agent.
  const Case cases[] = {{"the registered process is gone", 4194305},
                        {"the registered process is another one", 1}};
  for (const auto& c : cases) {
    ASSERT_TRUE(registry::register_agent("t1", "127.0.0.1:" + std::to_string(port), base()));
    auto conn = registry::open_registry(base());
    ASSERT_TRUE(conn->exec(("UPDATE agents SET pid = " + std::to_string(c.pid)).c_str()));
    size_t heard = 0;
    std::thread server([&] {
      auto in = os::accept_connection(*stranger);
      if (!in) return;
      char buf[256];
      // Reads until the sender closes the connection, so the count is complete when the thread
      // ends. It is a plain size_t, which is fine because the test looks at it only after the
      // join.
      while (auto n = in->read_some(buf, sizeof buf)) {
        if (*n == 0) break;
        heard += *n;
      }
    });
    auto r = send_message_checked(kiv::testing::test_home(), "t1", "me", "secret", 2000);
    server.join();
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
    // Falling back to the spool is a success with its own value and not an error.
    EXPECT_EQ(*r, Delivery::spooled) << c.name;
    EXPECT_EQ(heard, 0u) << c.name;
    EXPECT_EQ(registry::lookup_address("t1", base()).value_or(std::nullopt), std::nullopt)
        << c.name;
    EXPECT_EQ(*kiv::testing::take_delivery("t1", base()),
              std::vector<std::string>{"__REPLY_TO__:me\nsecret"})
        << c.name;
  }
  // A row naming another address than the one agents listen on is no agent's.
  ASSERT_TRUE(registry::register_agent("t1", "127.0.0.2:" + std::to_string(port), base()));
  auto r = send_message_checked(kiv::testing::test_home(), "t1", "me", "elsewhere", 2000);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, Delivery::spooled);
  EXPECT_EQ(registry::lookup_address("t1", base()).value_or(std::nullopt), std::nullopt);
  (void)kiv::testing::take_delivery("t1", base());
  // A row registered anew meanwhile is not the stale one: it stays.
  ASSERT_TRUE(registry::register_agent("t1", "127.0.0.1:1", base()));
  // The caller passes the address it found stale, and the row goes only if it still holds that
  // address. Here the row says port 1 by now, so the call succeeds and removes nothing.
  ASSERT_TRUE(registry::unregister_stale("t1", "127.0.0.1:" + std::to_string(port), base()));
  EXPECT_EQ(registry::lookup_address("t1", base()).value_or(std::nullopt), "127.0.0.1:1");
}

TEST_F(SendTest, LiveListenerGetsTheFrameAndTheSpoolStaysEmpty) {
  // No row is written by hand in this test: binding the listener has to register the agent, or the
  // message would end up in the spool.
  auto l = listener::bind_listener(kiv::testing::agent_at("t1"), std::chrono::milliseconds(100));
  ASSERT_TRUE(l.has_value()) << l.error();
  // The sender waits for the listener's acknowledgement: serve it from another thread.
  std::optional<std::string> got;
  std::thread loop([&] {
    const auto until = listener::Clock::now() + std::chrono::seconds(3);
    // Short polls under a limit of three seconds let the thread end, and the join return, even
    // when no message comes.
    while (!got && listener::Clock::now() < until)
      got = listener::poll_message(*l, listener::Clock::now() + std::chrono::milliseconds(100));
    listener::acknowledge(*l);
  });
  send_message(kiv::testing::test_home(), "t1", "me", "direct");
  loop.join();
  // The text from the wire keeps the line feed added by the framing, unlike the copy that
  // take_delivery returns from the spool.
  EXPECT_EQ(got, "__REPLY_TO__:me\ndirect\n");
  EXPECT_EQ(spool::count_pending("t1", base()).value(), 0);
  listener::close_quiet(*l);
}

// A sender counts a frame as delivered only when the listener closed the connection after
// reading it; otherwise the message goes to the target's spool too.
TEST_F(SendTest, CheckedSendFallsBackUnlessTheListenerReadTheFrame) {
  // A listener registered for the target that never accepts, or accepts and closes unread
  // (as older agents did with a full pending set).
  struct Case {
    const char* name;
    bool accept_and_close;
  };
  const Case cases[] = {{"never reads", false}, {"closes unread", true}};
  for (const auto& c : cases) {
    const std::string target = c.accept_and_close ? "t-closes" : "t-never";
    // The system completes connections to a listening socket before anyone accepts them. The
    // sender can thus connect in the "never reads" case too, and a connection that opened proves
    // nothing about delivery.
    auto raw = os::listen_loopback();
    ASSERT_TRUE(raw.has_value());
    ASSERT_TRUE(registry::register_agent(
        target, "127.0.0.1:" + std::to_string(*os::local_port(*raw)), base()));
    std::thread closer;
    if (c.accept_and_close)
      closer = std::thread([&] {
        auto conn = os::accept_connection(*raw);
        // Closed once the frame has arrived, unread.
        const auto limit = kiv::testing::scaled(std::chrono::seconds(2)).count();
        EXPECT_TRUE(conn && listener::wait_readable(*conn, static_cast<int32_t>(limit))) << c.name;
      });
    auto r = send_message_checked(kiv::testing::test_home(), target, "me", "keep me", 500);
    // The closer uses the loop's variables by reference and must end before they go. The "never
    // reads" case starts no thread, hence the test for joinable.
    if (closer.joinable()) closer.join();
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
    EXPECT_EQ(*r, Delivery::spooled) << c.name;
    EXPECT_EQ(*kiv::testing::take_delivery(target, base()),
              std::vector<std::string>{"__REPLY_TO__:me\nkeep me"})
        << c.name;
  }

  // A real listener that reads the frame: direct, nothing spooled.
  auto l = listener::bind_listener(kiv::testing::agent_at("t1"), std::chrono::milliseconds(100));
  ASSERT_TRUE(l.has_value());
  std::optional<std::string> got;
  std::thread loop([&] {
    const auto until = listener::Clock::now() + std::chrono::seconds(3);
    while (!got && listener::Clock::now() < until)
      got = listener::poll_message(*l, listener::Clock::now() + std::chrono::milliseconds(100));
    listener::acknowledge(*l);  // printed: the sender may count it delivered
  });
  // An empty sender adds no marker, so the listener gets the body and its line feed alone.
  auto r = send_message_checked(kiv::testing::test_home(), "t1", "", "direct", 2000);
  loop.join();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, Delivery::direct);
  EXPECT_EQ(got, "direct\n");
  EXPECT_EQ(spool::count_pending("t1", base()).value(), 0);
  listener::close_quiet(*l);
}

TEST_F(SendTest, CheckedSendRefusesWhatNoReaderWouldTake) {
  const std::pair<std::string, std::string> cases[] = {
      {std::string(MAX_MESSAGE_BYTES, 'x'), "message too large"},  // plus the line feed
      {"\xFF", "not valid UTF-8"},
  };
  for (const auto& [body, why] : cases) {
    auto r = send_message_checked(kiv::testing::test_home(), "t1", "", body);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find(why), std::string::npos) << r.error();
  }
  // The checked send refuses before it stores anything, so the caller keeps the message and no
  // half-accepted copy is left.
  EXPECT_EQ(spool::count_pending("t1", base()).value(), 0);

  // What the agent forwards is never dropped for it: the same texts wait in the spool, whole,
  // with bytes that are not UTF-8 replaced.
  for (const auto& [body, why] : cases) send_message(kiv::testing::test_home(), "t1", "a1", body);
  auto kept = kiv::testing::take_delivery("t1", base());
  ASSERT_TRUE(kept.has_value());
  ASSERT_EQ(kept->size(), 2u);
  // The stored text is 16 bytes longer than MAX_MESSAGE_BYTES because of the marker line, so the
  // limit for a frame does not apply to the spool.
  EXPECT_EQ((*kept)[0], "__REPLY_TO__:a1\n" + std::string(MAX_MESSAGE_BYTES, 'x'));
  EXPECT_EQ((*kept)[1], "__REPLY_TO__:a1\n\uFFFD");
}

}  // namespace
}  // namespace kiv::protocol
