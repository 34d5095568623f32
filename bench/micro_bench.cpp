// Micro benchmarks of the stores, the wire, the pulse file and event rendering.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "common/listener.hpp"
#include "common/os/env.hpp"
#include "common/protocol.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/vekery.hpp"
#include "support/home.hpp"
#include "support/net_util.hpp"
#include "support/temp_home.hpp"
#include "vek/alarms/new_alarm.hpp"
#include "vek/poll/events.hpp"

namespace fs = std::filesystem;
using namespace kiv;

namespace {

// One temporary home for the whole run.
const fs::path& home() {
  // The lambda runs once, on the first call, and sets KIV_HOME before any store is opened.
  static const fs::path h = [] {
    // Static, so the exit handler can reach it without a capture, which std::atexit's plain
    // function pointer doesn't allow. It is built before the handler is registered, so it is
    // destroyed only after the handler has run.
    static fs::path root = kiv::testing::make_temp_dir("bench");
    os::set_env("KIV_HOME", (root / "kiv").string());
    std::atexit([] {
      // The error_code overload keeps a failed removal from throwing, which would terminate the
      // process during exit.
      std::error_code ec;
      fs::remove_all(root, ec);
    });
    return root / "kiv";
  }();
  return h;
}

fs::path base() {
  // Called for its side effect: KIV_HOME has to be set before test_home() is asked for.
  home();
  const fs::path vekery = vekery::vekery_folder(kiv::testing::test_home());
  vekery::ensure_folder(vekery, "Failed to create vekery directory");
  return vekery;
}

// A spool holding `rows` undelivered messages (made once per size).
std::string spool_with(int64_t rows) {
  const std::string id = "spool-" + std::to_string(rows);
  // The library calls a benchmark function again with growing iteration counts, so later calls
  // find the spool and skip the fill.
  if (!fs::exists(base() / id / "spool.db")) {
    auto conn = spool::open_spool(id, base());
    (void)conn->exec("BEGIN");
    // The inserts share one transaction, so 10,000 rows cost one commit instead of 10,000.
    auto st = conn->prepare(
        "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
        "VALUES ('peer', 'a message of ordinary length for a benchmark', 0, 0, 0)");
    for (int64_t i = 0; i < rows; ++i) {
      // A stepped SQLite statement must be reset before it can run again; on the first pass this
      // changes nothing.
      st->reset();
      (void)st->run();
    }
    (void)conn->exec("COMMIT");
  }
  return id;
}

// The argument is the starting size: rows pile up while the loop runs. In a fresh spool of 10,000
// rows the ids are 1 to 10000, so deleting ids above 10000 removes just the additions. The timed
// part includes the base() call.
void BM_SpoolInsert(benchmark::State& state) {
  const std::string id = spool_with(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(spool::spool_message(id, "peer", "hello", base()));
  // Keep the size for the next run: drop what this one added.
  auto conn = spool::open_spool(id, base());
  (void)conn->exec(("DELETE FROM messages WHERE id > " + std::to_string(state.range(0))).c_str());
}
BENCHMARK(BM_SpoolInsert)->Arg(0)->Arg(10000)->Unit(benchmark::kMicrosecond);

// A take on a spool of N delivered rows plus nothing pending: the idle loop's common case.
void BM_SpoolTakeNothingPending(benchmark::State& state) {
  // Has its own id prefix, because the spools from spool_with hold undelivered rows and a take
  // there would find work.
  const std::string id = "taken-" + std::to_string(state.range(0));
  if (!fs::exists(base() / id / "spool.db")) {
    auto conn = spool::open_spool(id, base());
    (void)conn->exec("BEGIN");
    auto st = conn->prepare(
        "INSERT INTO messages (from_id, body, created_at, delivered) VALUES ('p', 'b', 0, 1)");
    for (int64_t i = 0; i < state.range(0); ++i) {
      st->reset();
      (void)st->run();
    }
    (void)conn->exec("COMMIT");
  }
  for (auto _ : state) benchmark::DoNotOptimize(kiv::testing::take_delivery(id, base()));
}
BENCHMARK(BM_SpoolTakeNothingPending)->Arg(0)->Arg(10000)->Unit(benchmark::kMicrosecond);

// Shares its spools with BM_SpoolInsert and depends on that benchmark's closing delete to find the
// stated number of rows.
void BM_SpoolPeek(benchmark::State& state) {
  const std::string id = spool_with(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(spool::peek_undelivered(id, base()));
}
BENCHMARK(BM_SpoolPeek)->Arg(0)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_RegistryRegister(benchmark::State& state) {
  // The id stays the same, so from the second pass on this times registering an agent that is
  // already registered.
  for (auto _ : state)
    benchmark::DoNotOptimize(registry::register_agent("r1", "127.0.0.1:5", base()));
}
BENCHMARK(BM_RegistryRegister)->Unit(benchmark::kMicrosecond);

void BM_RegistryLookup(benchmark::State& state) {
  (void)registry::register_agent("r1", "127.0.0.1:5", base());
  // A failed lookup collapses to the same empty value as an unknown agent, so it doesn't stop the
  // run.
  for (auto _ : state)
    benchmark::DoNotOptimize(registry::lookup_address("r1", base()).value_or(std::nullopt));
}
BENCHMARK(BM_RegistryLookup)->Unit(benchmark::kMicrosecond);

// One thread serves both ends, so each write must finish before its read starts. The body and its
// framing must therefore fit in the socket buffers; a much larger size would stall the write with
// nobody reading.
void BM_FrameOverLoopback(benchmark::State& state) {
  auto [client, server] = kiv::testing::connected_pair();
  const std::string body(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    (void)protocol::write_message(client, "sender", body);
    benchmark::DoNotOptimize(protocol::read_message(server));
  }
  // Counts the body alone, not the framing or sender: 1,000 passes at 64 give 64,000 bytes.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FrameOverLoopback)->Arg(64)->Arg(65536)->Unit(benchmark::kMicrosecond);

void BM_ScheduleAlarm(benchmark::State& state) {
  const std::string id = "sched-" + std::to_string(state.range(0));
  std::vector<new_alarm::Alarm> alarms;
  for (int64_t i = 0; i < state.range(0); ++i) alarms.push_back({i, "alarm " + std::to_string(i)});
  // Made, as the agent makes it at its start.
  vekery::ensure_folder(vekery::agent_paths(kiv::testing::test_home(), id).pulses, "pulses");
  const fs::path path = kiv::testing::agent_at(id).pulse;
  for (auto _ : state) {
    // The file is put back to its starting list off the clock, so each timed call adds to the same
    // number of alarms: with 100, it is always the 101st. Without this the file would grow with
    // the iteration count.
    state.PauseTiming();
    new_alarm::write_alarms(path, alarms);
    state.ResumeTiming();
    (void)new_alarm::schedule_alarm_checked(kiv::testing::agent_at(id), 1, "one more");
  }
}
BENCHMARK(BM_ScheduleAlarm)->Arg(1)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_LoadAlarms(benchmark::State& state) {
  const std::string id = "load-" + std::to_string(state.range(0));
  std::vector<new_alarm::Alarm> alarms;
  for (int64_t i = 0; i < state.range(0); ++i) alarms.push_back({i, "alarm " + std::to_string(i)});
  vekery::ensure_folder(vekery::agent_paths(kiv::testing::test_home(), id).pulses, "pulses");
  const fs::path path = kiv::testing::agent_at(id).pulse;
  // Written once, outside the loop, since loading needs no fresh file per pass.
  new_alarm::write_alarms(path, alarms);
  for (auto _ : state) benchmark::DoNotOptimize(new_alarm::load_alarms(path));
}
BENCHMARK(BM_LoadAlarms)->Arg(1)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

// One iteration renders two events, so the reported time is their sum. Both texts hold characters
// that markup must escape, and the second also has a line break.
void BM_RenderEvent(benchmark::State& state) {
  const std::string pulse =
      "TIMED PULSE (target=2026-12-15T11:00:00+00:00; fired=2026-12-15T11:00:00+00:00): "
      "check the build & report <results>";
  for (auto _ : state) {
    benchmark::DoNotOptimize(poll::render_event("a1", "a1", pulse, spool::kKindAlarm));
    benchmark::DoNotOptimize(
        poll::render_event("a1", "peer", "a \"quoted\"\nmessage & more", std::string_view()));
  }
}
BENCHMARK(BM_RenderEvent)->Unit(benchmark::kNanosecond);

}  // namespace

// Supplies main and parses the --benchmark_ flags, including the JSON output options agent_bench
// passes when it runs this program.
BENCHMARK_MAIN();
