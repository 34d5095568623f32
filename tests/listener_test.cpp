#include "common/listener.hpp"

#include <gtest/gtest.h>

#include "common/registry.hpp"
#include "common/types.hpp"
#include "support/net_util.hpp"
#include "support/temp_home.hpp"

namespace kiv::listener {
namespace {

using namespace std::chrono_literals;
using kiv::testing::connect_and_send;
using kiv::testing::read_file;
using kiv::testing::TempHome;
using kiv::testing::write_file;

const char* kRecord =
    R"({"vek_id":"a1","started":"S","mode":"msg","pid":77,"session_id":"s","state":"live","extra":1})";

class ListenerTest : public TempHome {
 protected:
  AgentListener bind(const std::string& id, std::chrono::milliseconds slice = 100ms) {
    auto l = bind_listener(id, slice);
    EXPECT_TRUE(l.has_value()) << l.error();
    return std::move(*l);
  }
  fs::path base() { return home_ / "vekery"; }
  uint16_t port_of(const std::string& id) {
    auto a = registry::lookup_address(id, base());
    EXPECT_TRUE(a.has_value());
    return static_cast<uint16_t>(std::stoi(a->substr(a->rfind(':') + 1)));
  }
  void write_record(const std::string& id) {
    fs::create_directories(base() / id);
    write_file(base() / id / "info.json", kRecord);
  }
};

TEST_F(ListenerTest, EachAgentGetsItsOwnRegisteredPort) {
  auto a = bind("a1");
  auto b = bind("b1");
  EXPECT_EQ(registry::lookup_address("a1", base()),
            "127.0.0.1:" + std::to_string(*os::local_port(a.socket)));
  EXPECT_NE(port_of("a1"), port_of("b1"));
  EXPECT_EQ(a.poll_slice_ms, 100u);
  close_quiet(a);
  close_quiet(b);
}

TEST_F(ListenerTest, WaitIsCappedBySliceAndDeadline) {
  auto l = bind("a1", 100ms);
  auto t0 = Clock::now();
  EXPECT_EQ(poll_message(l, t0 + 2s), std::nullopt);
  const auto waited = Clock::now() - t0;
  EXPECT_GE(waited, 95ms);
  EXPECT_LT(waited, 400ms);
  t0 = Clock::now();
  EXPECT_EQ(poll_message(l, t0 - 1s), std::nullopt);
  EXPECT_LT(Clock::now() - t0, 50ms);
  close_quiet(l);
}

TEST_F(ListenerTest, WaitingMessageIsReturnedAtOnce) {
  auto l = bind("a1", 1000ms);
  auto client = connect_and_send(port_of("a1"), protocol::encode_frame("hello\n"));
  const auto t0 = Clock::now();
  EXPECT_EQ(poll_message(l, t0 + 5s), "hello\n");
  EXPECT_LT(Clock::now() - t0, 500ms);
  close_quiet(l);
}

TEST_F(ListenerTest, ClosingQuietlyOrBusy) {
  write_record("a1");
  {
    auto l = bind("a1");
    close_quiet(l);
    EXPECT_TRUE(l.closed);
    EXPECT_EQ(registry::lookup_address("a1", base()), std::nullopt);
    EXPECT_EQ(read_file(base() / "a1" / "info.json"), kRecord);
  }
  EXPECT_EQ(read_file(base() / "a1" / "info.json"), kRecord);  // destroying a closed one: nothing
  {
    auto l = bind("a1");
    close_busy(l);
    EXPECT_EQ(registry::lookup_address("a1", base()), std::nullopt);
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
    EXPECT_TRUE(registry::lookup_address("a1", base()).has_value());
  }
  EXPECT_EQ(registry::lookup_address("a1", base()), std::nullopt);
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
  while (!got && Clock::now() - t0 < 3s) got = poll_message(l, Clock::now() + 200ms);
  EXPECT_EQ(got, "through\n");
  EXPECT_LT(Clock::now() - t0, 1s);

  // Every stalled connection is dropped about 2 s after its accept.
  while (Clock::now() - t0 < 2500ms) poll_message(l, Clock::now() + 200ms);
  EXPECT_TRUE(l.pending.empty());
  char c;
  half.set_nonblocking(false);
  auto n = half.read_some(&c, 1);
  EXPECT_TRUE(!n || *n == 0) << "the server side should have closed";
  close_quiet(l);
}

}  // namespace
}  // namespace kiv::listener
