// End-to-end figures of real `vek poll` agents: fire latency, pickup latency, idle cost and
// scale, plus the micro benchmarks, printed as one table.
//
//   agent_bench [--vek PATH] [--compare PATH] [--micro PATH]
//
// --compare runs the latency and idle measurements a second time with another vek binary,
// side by side in the same run.
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "common/os/env.hpp"
#include "common/os/files.hpp"
#include "common/os/process.hpp"
#include "common/protocol.hpp"
#include "common/spool.hpp"
#include "common/sqlite_db.hpp"
#include "support/child.hpp"
#include "support/home.hpp"
#include "support/temp_home.hpp"
#include "vek/alarms/new_alarm.hpp"

namespace fs = std::filesystem;
using namespace std::chrono;
using kiv::testing::Child;
using kiv::testing::ChildOptions;

namespace {

struct Row {
  std::string measure;
  std::string value;
  std::string other;  // the --compare binary's figure, if any
};

double cpu_seconds_of_children() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * (v.size() - 1) + 0.5));
  return v[i];
}

class Home {
 public:
  explicit Home(const std::string& tag) : root_(kiv::testing::make_temp_dir(tag)) {
    kiv::os::set_env("KIV_HOME", (root_ / "kiv").string());
  }
  ~Home() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  ChildOptions agent(const fs::path& vek, const std::string& id, std::vector<std::string> extra) {
    ChildOptions o;
    o.exe = vek;
    o.args = {"poll", id};
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    o.cwd = root_;
    o.env = {{"KIV_HOME", (root_ / "kiv").string()},
             {"USERPROFILE", root_.string()},
             {"HOME", root_.string()},
             {"KIV_TRACE", std::nullopt}};
    return o;
  }
  fs::path perch(const std::string& id) const { return root_ / "kiv" / "vekery" / id; }
  fs::path vekery() const { return root_ / "kiv" / "vekery"; }
  // Fills the agent's spool with `delivered` delivered and `queued` undelivered rows.
  void fill_spool(const std::string& id, int delivered, int queued) const {
    fs::create_directories(perch(id));
    (void)kiv::spool::count_pending(id, vekery());  // makes the spool
    auto conn = kiv::db::Database::open(perch(id) / "spool.db");
    if (!conn) {
      fmt::print(stderr, "bench: cannot open the spool of {}\n", id);
      std::exit(1);
    }
    auto rows = [&](int n, int flag) {
      const std::string sql = fmt::format(
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
          "INSERT INTO messages (from_id, body, created_at, delivered) "
          "SELECT 'bench', 'message ' || i, strftime('%s','now'), {} FROM n",
          n, flag);
      if (n > 0 && !conn->exec(sql.c_str())) {
        fmt::print(stderr, "bench: cannot fill the spool of {}\n", id);
        std::exit(1);
      }
    };
    rows(delivered, 1);
    rows(queued, 0);
    // As a spool made by an older version: each build under test opens it as it would.
    (void)conn->exec("DROP INDEX IF EXISTS messages_undelivered");
    (void)conn->exec("DROP INDEX IF EXISTS messages_expiring");
  }
  void wait_idle(const std::string& id) const {
    kiv::testing::eventually([&] { return fs::exists(perch(id) / ".idle-ready"); }, 10s);
  }

 private:
  fs::path root_;
};

// Alarm latencies (ms after the due second) read back from the agents' event lines.
std::vector<double> alarm_latencies(std::vector<std::unique_ptr<Child>>& agents) {
  std::vector<double> out;
  for (auto& a : agents)
    for (const auto& [when, line] : a->out_lines()) {
      const size_t p = line.find(">fire-");
      if (p == std::string::npos) continue;
      const int64_t epoch = std::stoll(line.substr(p + 6));
      out.push_back(duration<double, std::milli>(when.time_since_epoch()).count() - epoch * 1000.0);
    }
  return out;
}

// Fire latency: `agents` agents at a 500 ms interval, each with `per_agent` alarms on
// consecutive future seconds; agent i's alarms are due at first + i + k * stride, so that
// with a stride of `agents` no two agents fire in the same second.
std::vector<double> fire_latency(const fs::path& vek, int agents, int per_agent, int stride) {
  Home home("bench-fire");
  std::vector<std::unique_ptr<Child>> running;
  for (int i = 0; i < agents; ++i)
    running.push_back(
        std::make_unique<Child>(home.agent(vek, fmt::format("f{}", i), {"--interval-ms", "500"})));
  for (int i = 0; i < agents; ++i) home.wait_idle(fmt::format("f{}", i));
  const int64_t first = kiv::new_alarm::now_secs() + 2;
  for (int i = 0; i < agents; ++i)
    for (int k = 0; k < per_agent; ++k)
      kiv::new_alarm::schedule_alarm(
          fmt::format("f{}", i), first + i % stride + k * stride,
          fmt::format("fire-{}-{}-{}", first + i % stride + k * stride, i, k));
  const auto until =
      system_clock::now() + seconds(first + per_agent * stride + 2 - kiv::new_alarm::now_secs());
  while (system_clock::now() < until &&
         alarm_latencies(running).size() < size_t(agents * per_agent))
    std::this_thread::sleep_for(50ms);
  return alarm_latencies(running);
}

// Milliseconds from `t0` to the arrival of the agent's event line whose text is `text`.
std::optional<double> line_latency(Child& agent, const std::string& text,
                                   system_clock::time_point t0) {
  if (!agent.wait_stdout(text + "</EVENT>", 5s)) return std::nullopt;
  for (const auto& [when, line] : agent.out_lines())
    if (line.find(">" + text + "<") != std::string::npos)
      return duration<double, std::milli>(when - t0).count();
  return std::nullopt;
}

// Pickup latency: an alarm already due is scheduled while the loop waits.
std::vector<double> pickup_latency(const fs::path& vek, int samples) {
  Home home("bench-pickup");
  Child agent(home.agent(vek, "p1", {"--interval-ms", "500"}));
  home.wait_idle("p1");
  std::mt19937 rng(7);
  std::vector<double> out;
  for (int i = 0; i < samples; ++i) {
    std::this_thread::sleep_for(milliseconds(100 + rng() % 500));
    const std::string msg = fmt::format("pickup-{}", i);
    const auto t0 = system_clock::now();
    (void)kiv::new_alarm::schedule_alarm_checked(kiv::testing::agent_at("p1"),
                                                 kiv::new_alarm::now_secs() - 1, msg);
    if (auto ms = line_latency(agent, msg, t0)) out.push_back(*ms);
  }
  return out;
}

// Idle cost: CPU time per turn at interval 0 with the host idle, the spool holding
// `delivered` delivered rows.
std::pair<double, uint64_t> idle_cost(const fs::path& vek, int secs, int delivered = 0) {
  Home home("bench-idle");
  home.fill_spool("i1", delivered, 0);
  const double cpu0 = cpu_seconds_of_children();
  auto r = kiv::testing::run_child(
      home.agent(vek, "i1",
                 {"--interval-ms", "0", "--timeout-secs", std::to_string(secs), "--stats"}),
      seconds(secs + 10));
  const double cpu = cpu_seconds_of_children() - cpu0;
  const size_t p = r.err.find("[STATS] turns=");
  const uint64_t turns = p == std::string::npos ? 0 : std::stoull(r.err.substr(p + 14));
  return {turns ? cpu / turns * 1e6 : 0, turns};
}

// Idle marker latency: a message waits for a busy host; the host marks itself idle.
std::vector<double> idle_marker_latency(const fs::path& vek, int samples) {
  Home home("bench-idle-marker");
  Child agent(home.agent(vek, "m1", {"--interval-ms", "500"}));
  home.wait_idle("m1");
  std::mt19937 rng(11);
  std::vector<double> out;
  for (int i = 0; i < samples; ++i) {
    const std::string msg = fmt::format("held-{}", i);
    fs::remove(home.perch("m1") / ".idle-ready");
    kiv::protocol::send_message(kiv::testing::test_home(), "m1", "bench", msg);
    kiv::testing::eventually(
        [&] { return kiv::spool::count_pending("m1", home.vekery()).value_or(0) == 1; }, 5s);
    std::this_thread::sleep_for(milliseconds(100 + rng() % 500));
    const auto t0 = system_clock::now();
    kiv::testing::write_file(home.perch("m1") / ".idle-ready", "");
    if (auto ms = line_latency(agent, msg, t0)) out.push_back(*ms);
    kiv::testing::eventually([&] { return fs::exists(home.perch("m1") / ".idle-ready"); }, 5s);
  }
  return out;
}

// Stop latency: from the .stop marker to the agent's exit.
std::vector<double> stop_latency(const fs::path& vek, int samples) {
  Home home("bench-stop");
  std::mt19937 rng(13);
  std::vector<double> out;
  for (int i = 0; i < samples; ++i) {
    Child agent(home.agent(vek, "s1", {"--interval-ms", "500"}));
    home.wait_idle("s1");
    std::this_thread::sleep_for(milliseconds(100 + rng() % 500));
    const auto t0 = steady_clock::now();
    kiv::testing::write_file(home.perch("s1") / ".stop", "");
    if (agent.wait_exit(5s))
      out.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
    std::error_code ec;
    fs::remove(home.perch("s1") / ".idle-ready", ec);
  }
  return out;
}

// Start-up with queued messages: from the start of the process to the last event line.
double startup_queued(const fs::path& vek, int queued) {
  Home home("bench-startup");
  home.fill_spool("q1", 0, queued);
  const auto t0 = system_clock::now();
  Child agent(home.agent(vek, "q1", {"--interval-ms", "500"}));
  const std::string last = fmt::format(">message {}</EVENT>", queued);
  if (!agent.wait_stdout(last, 120s)) return -1;
  for (const auto& [when, line] : agent.out_lines())
    if (line.find(last) != std::string::npos)
      return duration<double, std::milli>(when - t0).count();
  return -1;
}

// CPU of one idle agent at the 500 ms interval, as seconds per hour.
// CPU seconds a live process has run so far, to the nanosecond (/proc/<pid>/schedstat: the
// scheduler's own count; /proc/<pid>/stat counts in ticks of 10 ms, too coarse for an idle
// agent).
double cpu_seconds_of(int pid) {
  double ns = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec))
    if (auto stat = kiv::os::read_file(task.path() / "schedstat"))
      ns += std::stod(*stat);  // every thread's
  return ns / 1e9;
}

// The CPU an idle agent uses once it has started, as seconds per hour: `copies` agents of each
// build, all idle side by side over the same `secs` seconds (one agent's figure moves by a third
// from run to run on a shared machine), and last a process that does nothing but wake every
// 500 ms, the floor of any agent at that interval.
std::vector<double> cpu_per_hour(const std::vector<fs::path>& veks, int copies, int secs) {
  Home home("bench-cpu");
  std::vector<std::unique_ptr<Child>> agents;
  std::vector<std::string> ids;
  for (size_t v = 0; v < veks.size(); ++v)
    for (int i = 0; i < copies; ++i) {
      ids.push_back(fmt::format("c{}-{}", v, i));
      agents.push_back(
          std::make_unique<Child>(home.agent(veks[v], ids.back(), {"--interval-ms", "500"})));
    }
  for (const auto& id : ids) home.wait_idle(id);
  const pid_t floor = ::fork();
  if (floor == 0)
    for (;;) ::poll(nullptr, 0, 500);
  std::this_thread::sleep_for(1s);  // past the first turns
  std::vector<double> cpu0;
  for (const auto& a : agents) cpu0.push_back(cpu_seconds_of(a->pid()));
  const double floor0 = cpu_seconds_of(floor);
  std::this_thread::sleep_for(seconds(secs));
  std::vector<double> per_hour(veks.size() + 1, 0);
  for (size_t i = 0; i < agents.size(); ++i)
    per_hour[i / copies] += (cpu_seconds_of(agents[i]->pid()) - cpu0[i]) / secs * 3600 / copies;
  per_hour.back() = (cpu_seconds_of(floor) - floor0) / secs * 3600;
  ::kill(floor, SIGKILL);
  (void)::waitpid(floor, nullptr, 0);
  for (const auto& id : ids) kiv::testing::write_file(home.perch(id) / ".stop", "");
  for (auto& a : agents) (void)a->wait_exit(10s);
  return per_hour;
}

struct ScaleResult {
  size_t agents = 0, started = 0, fired = 0, expected = 0, within_1s = 0, locked = 0;
  double startup_ms = 0, p99_ms = 0, max_ms = 0, idle_cpu_per_sec = 0, rss_mb = 0;
  double cpu_ms_per_alarm = 0;  // all agents' CPU while the alarms fire, per alarm
};

// Resident memory of a live process, in MiB.
double rss_mib_of(int pid) {
  const auto status = kiv::os::read_file(fmt::format("/proc/{}/status", pid));
  if (!status) return 0;
  const size_t p = status->find("VmRSS:");
  return p == std::string::npos ? 0 : std::stod(status->substr(p + 6)) / 1024.0;
}

// Writes an agent's pulse file as a host's scheduler would leave it, by rename: thousands of
// alarms are in place within a few milliseconds, well before they fall due.
void write_pulse_file(const fs::path& vekery, const std::string& id,
                      const std::vector<std::pair<int64_t, std::string>>& alarms) {
  nlohmann::json array = nlohmann::json::array();
  for (const auto& [epoch, message] : alarms)
    array.push_back({{"epoch", epoch}, {"message", message}});
  const fs::path file = vekery.parent_path() / "pulses" / (id + ".json");
  const fs::path temp = file.string() + ".bench";
  kiv::testing::write_file(temp, array.dump());
  fs::rename(temp, file);
}

// `agents` agents in one home: how long they all take to start, their memory and idle CPU
// once started, then three alarms each, due in the same three seconds.
ScaleResult scale(const fs::path& vek, int agents) {
  Home home("bench-scale");
  ScaleResult r;
  r.agents = agents;
  const auto t0 = steady_clock::now();
  std::vector<std::unique_ptr<Child>> running;
  for (int i = 0; i < agents; ++i)
    running.push_back(
        std::make_unique<Child>(home.agent(vek, fmt::format("s{}", i), {"--interval-ms", "500"})));
  const auto start_limit = t0 + seconds(60 + agents / 10);
  for (int i = 0; i < agents; ++i)
    while (!fs::exists(home.perch(fmt::format("s{}", i)) / ".idle-ready") &&
           steady_clock::now() < start_limit)
      std::this_thread::sleep_for(5ms);
  r.startup_ms = duration<double, std::milli>(steady_clock::now() - t0).count();
  for (int i = 0; i < agents; ++i)
    r.started += fs::exists(home.perch(fmt::format("s{}", i)) / ".idle-ready");
  std::this_thread::sleep_for(2s);  // past the first turns
  auto cpu_of_all = [&] {
    double sum = 0;
    for (auto& a : running) sum += cpu_seconds_of(a->pid());
    return sum;
  };
  for (auto& a : running) r.rss_mb += rss_mib_of(a->pid()) / agents;
  const double cpu0 = cpu_of_all();
  const auto c0 = steady_clock::now();
  std::this_thread::sleep_for(5s);
  r.idle_cpu_per_sec = (cpu_of_all() - cpu0) / duration<double>(steady_clock::now() - c0).count();

  const double fire_cpu0 = cpu_of_all();
  const int64_t first = kiv::new_alarm::now_secs() + 2;
  for (int i = 0; i < agents; ++i) {
    std::vector<std::pair<int64_t, std::string>> alarms;
    for (int k = 0; k < 3; ++k, ++r.expected)
      alarms.emplace_back(first + k, fmt::format("fire-{}-{}-{}", first + k, i, k));
    write_pulse_file(home.vekery(), fmt::format("s{}", i), alarms);
  }
  const auto until = system_clock::now() + seconds(first + 3 + 10 - kiv::new_alarm::now_secs());
  while (system_clock::now() < until && alarm_latencies(running).size() < r.expected)
    std::this_thread::sleep_for(100ms);
  const auto lat = alarm_latencies(running);
  r.fired = lat.size();
  r.cpu_ms_per_alarm = r.fired ? (cpu_of_all() - fire_cpu0) * 1000 / r.fired : 0;
  for (double ms : lat) {
    r.max_ms = std::max(r.max_ms, ms);
    r.within_1s += ms <= 1000.0;
  }
  r.p99_ms = percentile(lat, 99);
  for (int i = 0; i < agents; ++i)
    kiv::testing::write_file(home.perch(fmt::format("s{}", i)) / ".stop", "");
  for (auto& a : running) a->wait_exit(30s);
  for (auto& a : running)
    for (size_t p = a->err().find("database is locked"); p != std::string::npos;
         p = a->err().find("database is locked", p + 1))
      ++r.locked;
  return r;
}

std::string ms(double v) { return fmt::format("{:.1f} ms", v); }

// The disk's own cost of one durable write, the floor under a fire latency: a small file
// rewritten and synced, `n` times, in milliseconds each, in the folder the agents' homes are in.
std::vector<double> fsync_times(int n) {
  const fs::path dir = kiv::testing::make_temp_dir("bench-fsync-file");
  const fs::path file = dir / "f";
  std::vector<double> out;
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return out;
  for (int i = 0; i < n; ++i) {
    const std::string line = fmt::format("write {}\n", i);
    const auto t0 = steady_clock::now();
    if (::pwrite(fd, line.data(), line.size(), 0) < 0 || ::fdatasync(fd) != 0) break;
    out.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
  }
  ::close(fd);
  fs::remove_all(dir);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path vek = kiv::os::current_exe()->parent_path() / "vek";
  std::optional<fs::path> compare;
  fs::path micro = kiv::os::current_exe()->parent_path() / "micro_bench";
  std::vector<std::string> only;  // the parts to run; all when empty
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--vek")) vek = argv[i + 1];
    if (!std::strcmp(argv[i], "--compare")) compare = fs::path(argv[i + 1]);
    if (!std::strcmp(argv[i], "--micro")) micro = argv[i + 1];
    if (!std::strcmp(argv[i], "--only"))
      for (std::string rest = argv[i + 1]; !rest.empty();) {
        const size_t comma = rest.find(',');
        only.push_back(rest.substr(0, comma));
        rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
      }
  }
  const auto part = [&](const std::string& name) {
    return only.empty() || std::find(only.begin(), only.end(), name) != only.end();
  };
  // 1,000 agents hold 3,000 pipes to this process, and their own sockets and files.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  std::vector<Row> rows;
  auto both = [&](auto measure) {
    auto a = measure(vek);
    std::optional<decltype(a)> b;
    if (compare) b = measure(*compare);
    return std::pair{a, b};
  };

  auto lat_rows = [&](const std::string& what, const std::vector<double>& a,
                      const std::optional<std::vector<double>>& b) {
    rows.push_back(
        {what + " samples", std::to_string(a.size()), b ? std::to_string(b->size()) : ""});
    for (double p : {50.0, 99.0, 100.0})
      rows.push_back({what + (p == 100 ? " max" : fmt::format(" p{:.0f}", p)), ms(percentile(a, p)),
                      b ? ms(percentile(*b, p)) : ""});
  };
  if (part("fire")) {
    const auto syncs = fsync_times(50);
    lat_rows("one durable write of a small file (fdatasync)", syncs, std::nullopt);
    auto [fire, fire_b] = both([](const fs::path& v) { return fire_latency(v, 10, 6, 1); });
    lat_rows("fire latency, 10 agents firing together", fire, fire_b);
    auto [fire1, fire1_b] = both([](const fs::path& v) { return fire_latency(v, 4, 13, 4); });
    lat_rows("fire latency, one agent firing at a time", fire1, fire1_b);
  }
  if (part("pickup")) {
    auto [pick, pick_b] = both([](const fs::path& v) { return pickup_latency(v, 20); });
    lat_rows("pickup latency (500 ms interval)", pick, pick_b);
  }
  if (part("idle-ready")) {
    auto [held, held_b] = both([](const fs::path& v) { return idle_marker_latency(v, 20); });
    lat_rows(".idle-ready to event line (500 ms interval)", held, held_b);
  }
  if (part("stop")) {
    auto [stop, stop_b] = both([](const fs::path& v) { return stop_latency(v, 20); });
    lat_rows(".stop to exit (500 ms interval)", stop, stop_b);
  }
  if (part("turn"))
    for (int delivered : {0, 10000, 100000}) {
      auto [idle, idle_b] = both([&](const fs::path& v) { return idle_cost(v, 3, delivered); });
      rows.push_back({fmt::format("idle turn CPU (interval 0), {} delivered rows", delivered),
                      fmt::format("{:.1f} us", idle.first),
                      idle_b ? fmt::format("{:.1f} us", idle_b->first) : ""});
      rows.push_back({fmt::format("idle turns in 3 s, {} delivered rows", delivered),
                      std::to_string(idle.second), idle_b ? std::to_string(idle_b->second) : ""});
    }
  if (part("startup")) {
    auto [start, start_b] = both([](const fs::path& v) { return startup_queued(v, 10000); });
    rows.push_back(
        {"start-up to the last of 10,000 queued events", ms(start), start_b ? ms(*start_b) : ""});
  }
  if (part("cpu")) {
    std::vector<fs::path> veks{vek};
    if (compare) veks.push_back(*compare);
    const auto cpu = cpu_per_hour(veks, 3, 30);
    rows.push_back({"CPU per idle agent per hour after start-up (500 ms, 3 side by side)",
                    fmt::format("{:.2f} s", cpu[0]),
                    compare ? fmt::format("{:.2f} s", cpu[1]) : ""});
    rows.push_back({"CPU per hour of a process that only wakes every 500 ms (the floor)",
                    fmt::format("{:.2f} s", cpu.back()), ""});
  }
  for (int agents : {100, 1000}) {
    if (!part(fmt::format("scale{}", agents))) continue;
    auto [sc, sc_b] = both([&](const fs::path& v) { return scale(v, agents); });
    auto sc_rows = [&](const std::string& what, auto get) {
      rows.push_back({fmt::format("{} agents: {}", agents, what), get(sc), sc_b ? get(*sc_b) : ""});
    };
    sc_rows("started",
            [](const ScaleResult& r) { return fmt::format("{}/{}", r.started, r.agents); });
    sc_rows("start-up of all", [](const ScaleResult& r) { return ms(r.startup_ms); });
    sc_rows("memory (RSS) per agent",
            [](const ScaleResult& r) { return fmt::format("{:.1f} MiB", r.rss_mb); });
    sc_rows("idle CPU seconds per second, all agents",
            [](const ScaleResult& r) { return fmt::format("{:.3f}", r.idle_cpu_per_sec); });
    sc_rows("alarms fired / expected",
            [](const ScaleResult& r) { return fmt::format("{}/{}", r.fired, r.expected); });
    sc_rows("fired within 1 s of due",
            [](const ScaleResult& r) { return fmt::format("{}", r.within_1s); });
    sc_rows("fire latency p99", [](const ScaleResult& r) { return ms(r.p99_ms); });
    sc_rows("fire latency max", [](const ScaleResult& r) { return ms(r.max_ms); });
    sc_rows("CPU of all agents per alarm fired",
            [](const ScaleResult& r) { return ms(r.cpu_ms_per_alarm); });
    sc_rows("\"database is locked\" lines",
            [](const ScaleResult& r) { return std::to_string(r.locked); });
  }

  if (part("micro") && fs::exists(micro)) {
    const fs::path out = fs::temp_directory_path() / "kiv-micro-bench.json";
    auto r = kiv::testing::run_child(
        ChildOptions{micro,
                     {"--benchmark_format=json", "--benchmark_min_time=0.05",
                      "--benchmark_out=" + out.string()},
                     {},
                     {}},
        300s);
    auto doc = nlohmann::json::parse(kiv::os::read_file(out).value_or(""), nullptr, false);
    if (!doc.is_discarded())
      for (const auto& b : doc["benchmarks"])
        rows.push_back({"micro: " + b["name"].get<std::string>(),
                        fmt::format("{:.2f} {}", b["real_time"].get<double>(),
                                    b["time_unit"].get<std::string>()),
                        ""});
  }

  size_t w = 0;
  for (const auto& r : rows) w = std::max(w, r.measure.size());
  fmt::print("| {:<{}} | {:>12} |{}\n", "measure", w, "this build",
             compare ? fmt::format(" {:>12} |", "compared") : "");
  fmt::print("|{:-<{}}|{:-<14}|{}\n", "", w + 2, "", compare ? std::string(14, '-') + "|" : "");
  for (const auto& r : rows)
    fmt::print("| {:<{}} | {:>12} |{}\n", r.measure, w, r.value,
               compare ? fmt::format(" {:>12} |", r.other) : "");
  return 0;
}
