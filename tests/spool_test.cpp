#include "common/spool.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>

#include "common/clock.hpp"
#include "support/home.hpp"
#include "support/temp_home.hpp"

namespace kiv::spool {
namespace {

using kiv::testing::read_file;
using kiv::testing::TempHome;

class SpoolTest : public TempHome {
 protected:
  fs::path base() {
    fs::create_directories(home_ / "vekery");
    return home_ / "vekery";
  }
  // Runs raw SQL on the agent's spool, as another writer would.
  void sql(const std::string& id, const std::string& statement) {
    auto conn = db::Database::open(base() / id / "spool.db");
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->exec(statement.c_str()).has_value()) << statement;
  }
  // A delivery's take, as the loop makes it: the rows of `which` collected, then marked
  // delivered in one transaction (nothing given when the mark fails).
  Result<std::vector<SpoolRow>> take(const std::string& id, Selection which) {
    auto conn = open_spool(id, base());
    if (!conn) return std::unexpected(conn.error());
    auto rows = collect_undelivered(*conn, which, 0, {});
    if (!rows) return std::unexpected(rows.error());
    std::vector<int64_t> ids;
    for (const auto& r : *rows) ids.push_back(r.id);
    if (auto m = mark_delivered(*conn, ids); !m) return std::unexpected(m.error());
    return rows;
  }
  // The texts of taken rows as the host sees them: with the sender marker.
  static std::vector<std::string> texts(const Result<std::vector<SpoolRow>>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows.value()) out.push_back(with_sender_marker(r.from_id, r.body));
    return out;
  }
};

TEST_F(SpoolTest, NewAgentGetsAnEmptySpool) {
  EXPECT_EQ(count_pending("a1", base()).value(), 0);
  EXPECT_TRUE(take("a1", Selection::pending)->empty());
  EXPECT_TRUE(take("a1", Selection::all_undelivered)->empty());
  EXPECT_TRUE(peek_undelivered("a1", base())->empty());
  EXPECT_TRUE(fs::exists(base() / "a1" / "spool.db"));
}

TEST_F(SpoolTest, TakesReturnSenderMarkedTextsInOrderOnce) {
  ASSERT_TRUE(spool_message("a1", "", "hello", base()));
  ASSERT_TRUE(spool_message("a1", "b-1", "ping", base()));
  ASSERT_TRUE(spool_message("a1", "c", "multi\nline\n", base()));
  EXPECT_EQ(read_file(base() / "a1" / ".has-messages"), "");
  EXPECT_EQ(count_pending("a1", base()).value(), 3);
  EXPECT_EQ(texts(take("a1", Selection::pending)),
            (std::vector<std::string>{"hello", "__REPLY_TO__:b-1\nping",
                                      "__REPLY_TO__:c\nmulti\nline\n"}));
  EXPECT_TRUE(take("a1", Selection::pending)->empty());
  EXPECT_EQ(count_pending("a1", base()).value(), 0);
}

TEST_F(SpoolTest, RecordsKeepCreatedAtAndPeekMarksNothing) {
  const int64_t before = epoch_now_secs();
  ASSERT_TRUE(spool_message("a1", "x", "m1", base()));
  auto peek1 = peek_undelivered("a1", base());
  auto peek2 = peek_undelivered("a1", base());
  ASSERT_EQ(peek1->size(), 1u);
  EXPECT_EQ((*peek1)[0].body, (*peek2)[0].body);
  EXPECT_EQ((*peek1)[0].from_id, "x");
  EXPECT_GE((*peek1)[0].created_at, before);
  sql("a1", "UPDATE messages SET created_at = 1234");
  auto recs = take("a1", Selection::all_undelivered);
  ASSERT_EQ(recs->size(), 1u);
  EXPECT_EQ((*recs)[0].created_at, 1234);
  EXPECT_EQ((*recs)[0].from_id, "x");
  EXPECT_TRUE(peek_undelivered("a1", base())->empty());
}

TEST_F(SpoolTest, DeferredRowsAreHeldBackFromPendingOnly) {
  // Each take that reaches deferred rows marks them; run each against a fresh copy.
  struct Case {
    const char* name;
    std::function<size_t(const fs::path&)> take;
    size_t taken;
  };
  const Case cases[] = {
      {"pending", [this](const fs::path&) { return take("a1", Selection::pending)->size(); }, 1},
      {"all undelivered",
       [this](const fs::path&) { return take("a1", Selection::all_undelivered)->size(); }, 2},
  };
  for (const auto& c : cases) {
    fs::remove_all(base() / "a1");
    ASSERT_TRUE(spool_message("a1", "", "normal", base()));
    ASSERT_TRUE(spool_message("a1", "", "held", base()));
    sql("a1", "UPDATE messages SET deferred = 1 WHERE body = 'held'");
    EXPECT_EQ(count_pending("a1", base()).value(), 1) << c.name;
    EXPECT_EQ(peek_undelivered("a1", base())->size(), 2u) << c.name;
    EXPECT_EQ(c.take(base()), c.taken) << c.name;
    EXPECT_EQ(peek_undelivered("a1", base())->size(), 2 - c.taken) << c.name;
  }
}

TEST_F(SpoolTest, ExpiryBoundary) {
  // The store reads its own clock: repeat until no second boundary fell inside the check.
  for (int attempt = 0; attempt < 5; ++attempt) {
    fs::remove_all(base() / "a1");
    ASSERT_TRUE(spool_message("a1", "", "keep", base()));
    ASSERT_TRUE(spool_message("a1", "", "expire", base()));
    const int64_t now = epoch_now_secs();
    sql("a1", "UPDATE messages SET ttl_seconds = 10, created_at = " + std::to_string(now - 10) +
                  " WHERE body = 'keep'");
    sql("a1", "UPDATE messages SET ttl_seconds = 10, created_at = " + std::to_string(now - 11) +
                  " WHERE body = 'expire'");
    const int64_t counted = count_pending("a1", base()).value();
    auto rows = peek_undelivered("a1", base());
    auto conn = open_spool("a1", base());
    auto st = conn->prepare("SELECT COUNT(*) FROM messages");
    ASSERT_EQ(st->step(), db::Step::row);
    if (epoch_now_secs() != now) continue;
    EXPECT_EQ(counted, 1);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].body, "keep");
    EXPECT_EQ(st->integer(0), 1);  // the expired row was deleted, not just hidden
    return;
  }
  FAIL() << "the clock kept crossing second boundaries";
}

TEST_F(SpoolTest, AFailedMarkMarksNothingAndLosesNothing) {
  // A trigger makes the mark of the second row fail, as a full disk or a lock would.
  const std::pair<const char*, std::function<bool()>> takes[] = {
      {"pending", [&] { return take("a1", Selection::pending).has_value(); }},
      {"all undelivered", [&] { return take("a1", Selection::all_undelivered).has_value(); }},
  };
  for (const auto& [name, take] : takes) {
    fs::remove_all(base() / "a1");
    for (const char* body : {"m1", "m2", "m3"}) ASSERT_TRUE(spool_message("a1", "", body, base()));
    sql("a1",
        "CREATE TRIGGER refuse BEFORE UPDATE ON messages WHEN NEW.id = 2 "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    EXPECT_FALSE(take()) << name;
    EXPECT_EQ(peek_undelivered("a1", base())->size(), 3u) << name;
    sql("a1", "DROP TRIGGER refuse");
    EXPECT_TRUE(take()) << name;
    EXPECT_EQ(peek_undelivered("a1", base())->size(), 0u) << name;
  }
}

TEST_F(SpoolTest, CollectThenMarkInChunks) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(spool_message("a1", "", "m" + std::to_string(i), base()));
  auto conn = open_spool("a1", base());
  auto first = collect_undelivered(*conn, Selection::pending, 2, {1});
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0].body, "m1");                      // id 1 skipped
  EXPECT_EQ(peek_undelivered("a1", base())->size(), 5u);  // collecting marks nothing
  ASSERT_TRUE(mark_delivered(*conn, {(*first)[0].id, (*first)[1].id}));
  auto rest = collect_undelivered(*conn, Selection::all_undelivered, 0, {});
  ASSERT_EQ(rest->size(), 3u);
  EXPECT_EQ((*rest)[0].body, "m0");
  EXPECT_EQ((*rest)[1].body, "m3");
}

// The marks after a delivery or a firing skip the disk's sync; the rows that follow on the
// same connection (the next alarm's, the next message's) must not: the connection is synced
// again after each mark, whether it committed or failed.
TEST_F(SpoolTest, OnlyTheMarksSkipTheSync) {
  auto conn = open_spool("a1", base());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->wal());
  auto synchronous = [&] {
    auto st = conn->prepare("PRAGMA synchronous");
    return st && st->step() == db::Step::row ? st->integer(0) : -1;
  };
  EXPECT_EQ(synchronous(), 2);  // FULL
  for (const char* body : {"m1", "m2"}) ASSERT_TRUE(spool_message("a1", "", body, base()));
  const std::pair<const char*, std::function<bool()>> marks[] = {
      {"delivered", [&] { return mark_delivered(*conn, {1}).has_value(); }},
      {"forgotten keys", [&] { return forget_occurrences(*conn, {"x@1"}).has_value(); }},
  };
  for (const auto& [name, mark] : marks) {
    EXPECT_TRUE(mark()) << name;
    EXPECT_EQ(synchronous(), 2) << name;
  }
  sql("a1",
      "CREATE TRIGGER refuse BEFORE UPDATE ON messages BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_FALSE(mark_delivered(*conn, {2}));
  EXPECT_EQ(synchronous(), 2);
  // The rows printed while fired alarms were being settled are marked with their keys' end, in
  // one transaction: a mark refused keeps the keys too.
  ASSERT_TRUE(spool_occurrences(*conn, "a1", {{"k@1", "fired"}}, {"k@1"}, kKindAlarm));
  EXPECT_FALSE(forget_occurrences(*conn, {"k@1"}, {2}));
  EXPECT_EQ(stored_occurrences("a1", base()).value().count("k@1"), 1u);
  sql("a1", "DROP TRIGGER refuse");
  EXPECT_TRUE(forget_occurrences(*conn, {"k@1"}, {2}));
  EXPECT_EQ(stored_occurrences("a1", base()).value().count("k@1"), 0u);
  const auto left = peek_undelivered("a1", base()).value();
  ASSERT_EQ(left.size(), 1u);  // m2 marked; the fired row not
  EXPECT_EQ(left[0].body, "fired");
  EXPECT_EQ(synchronous(), 2);
}

// A connection compiles each statement once; one handed out again comes reset and without
// its bindings, one in use is never handed out twice, and one dropped half-way through its
// rows holds no lock.
TEST_F(SpoolTest, StatementsAreCompiledOncePerConnection) {
  for (const char* body : {"m1", "m2"}) ASSERT_TRUE(spool_message("a1", "", body, base()));
  auto conn = open_spool("a1", base());
  ASSERT_TRUE(conn);
  const char* sql = "SELECT body FROM messages WHERE id >= ?1 ORDER BY id";
  {
    auto st = conn->prepare(sql);
    ASSERT_TRUE(st);
    st->bind(1, int64_t{2});
    ASSERT_EQ(st->step(), db::Step::row);
    EXPECT_EQ(st->text(0), "m2");
    EXPECT_EQ(st->step(), db::Step::done);
    // The same text while the first is in use: a statement of its own.
    auto other = conn->prepare(sql);
    ASSERT_TRUE(other);
    EXPECT_NE(other->raw(), st->raw());
    other->bind(1, int64_t{1});
    ASSERT_EQ(other->step(), db::Step::row);
  }  // `other` goes back first, with a row still to come
  auto again = conn->prepare(sql);
  ASSERT_TRUE(again);
  // Handed out again: it has run before (a statement compiled anew has not).
  EXPECT_GE(sqlite3_stmt_status(again->raw(), SQLITE_STMTSTATUS_RUN, 0), 1);
  // Unbound, ?1 is NULL: no row matches.
  EXPECT_EQ(again->step(), db::Step::done);
  // The statement dropped mid-way left no read transaction behind to block a checkpoint that
  // must reset the log.
  auto writer = db::Database::open(base() / "a1" / "spool.db");
  ASSERT_TRUE(writer);
  EXPECT_TRUE(writer->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  auto busy = writer->prepare("PRAGMA wal_checkpoint(TRUNCATE)");
  ASSERT_TRUE(busy);
  ASSERT_EQ(busy->step(), db::Step::row);
  EXPECT_EQ(busy->integer(0), 0) << "checkpoint blocked by a reader";
}

TEST_F(SpoolTest, SpoolOnceCountsWhatIsAlreadyThere) {
  auto conn = open_spool("a1", base());
  ASSERT_TRUE(spool_message("a1", "a1", "x", base()));  // before the mark: not counted
  // The largest row id before the firing, as a firing of an older version recorded it.
  const int64_t after = kiv::testing::largest_row_id(*conn);
  EXPECT_EQ(after, 1);
  const std::vector<OnceMessage> batch{{"x", after}, {"y", after}, {"x", after}};
  EXPECT_EQ(spool_once(*conn, "a1", batch, kKindAlarm).value(), 3u);
  EXPECT_EQ(spool_once(*conn, "a1", batch, kKindAlarm).value(), 0u);  // repeated: all there
  ASSERT_TRUE(spool_message("a1", "other", "y", base()));  // another sender's "y" is not ours
  // Nor is a message with the same text under the same name: it is no firing.
  ASSERT_TRUE(spool_message("a1", "a1", "y", base()));
  sql("a1", "DELETE FROM messages WHERE id = 3");  // one "y" of ours gone
  EXPECT_EQ(spool_once(*conn, "a1", batch, kKindAlarm).value(), 1u);
  auto rows = peek_undelivered("a1", base()).value();
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](auto& r) { return r.body == "x"; }), 3);
  auto alarms = [&](const std::string& body) {
    return std::count_if(rows.begin(), rows.end(),
                         [&](auto& r) { return r.body == body && r.kind == kKindAlarm; });
  };
  EXPECT_EQ(alarms("x"), 2);
  EXPECT_EQ(alarms("y"), 1);
  EXPECT_EQ(rows.size(), 6u);
}

TEST_F(SpoolTest, OldSpoolGainsTheNewColumns) {
  fs::create_directories(base() / "a1");
  sql("a1",
      "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
      "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0);"
      "INSERT INTO messages (from_id, body, created_at) VALUES ('o', 'old', 5);");
  EXPECT_EQ(count_pending("a1", base()).value(), 1);
  auto conn = open_spool("a1", base());
  auto st = conn->prepare("SELECT delivered, deferred, kind FROM messages");
  ASSERT_EQ(st->step(), db::Step::row);
  EXPECT_EQ(st->integer(0), 0);
  EXPECT_EQ(st->integer(1), 0);
  EXPECT_EQ(st->text(2), "");  // what an older version stored is a message
  EXPECT_EQ(texts(take("a1", Selection::pending)), std::vector<std::string>{"__REPLY_TO__:o\nold"});
}

TEST_F(SpoolTest, RowsThatDoNotDecodeAreSkippedAndStay) {
  ASSERT_TRUE(spool_message("a1", "", "good", base()));
  sql("a1", "INSERT INTO messages (from_id, body, created_at) VALUES ('x', X'6869', 1)");
  sql("a1", "INSERT INTO messages (from_id, body, created_at) VALUES ('y', 'ok', 'later')");
  auto undelivered = [&] {
    auto conn = open_spool("a1", base());
    auto st = conn->prepare("SELECT COUNT(*) FROM messages WHERE delivered = 0");
    return st->step() == db::Step::row ? st->integer(0) : -1;
  };
  // The blob body fails every take; a created_at that is no number is taken as 0.
  EXPECT_EQ(texts(take("a1", Selection::all_undelivered)),
            (std::vector<std::string>{"good", "__REPLY_TO__:y\nok"}));
  EXPECT_EQ(undelivered(), 1);
  EXPECT_TRUE(take("a1", Selection::all_undelivered)->empty());
  EXPECT_EQ(undelivered(), 1);
  EXPECT_EQ(peek_undelivered("a1", base())->size(), 0u);
}

TEST_F(SpoolTest, AnUncreatableFolderIsAnError) {
  kiv::testing::write_file(base() / "blocked", "a file");
  auto r = spool_message("x", "", "b", base() / "blocked");
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().message.empty());
  EXPECT_FALSE(count_pending("x", base() / "blocked").has_value());
}

}  // namespace
}  // namespace kiv::spool

namespace kiv::spool {
namespace {

// A spool only grows (delivered rows stay), so every statement a turn runs must search, not
// scan: checked on a spool of many delivered rows, where SQLite's planner has statistics.
TEST_F(SpoolTest, EveryQueryOfATurnSearchesInsteadOfScanning) {
  ASSERT_TRUE(count_pending("a1", base()).has_value());
  sql("a1",
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
      "INSERT INTO messages (from_id, body, created_at, delivered) SELECT 'x', 'b', 0, 1 FROM n");
  sql("a1", "ANALYZE");
  auto conn = open_spool("a1", base());
  ASSERT_TRUE(conn.has_value());
  for (std::string_view query : queries_of_a_turn()) {
    const std::string explain = "EXPLAIN QUERY PLAN " + std::string(query);
    auto st = conn->prepare(explain.c_str());
    ASSERT_TRUE(st.has_value()) << query;
    std::string plan;
    while (st->step() == db::Step::row) plan += st->text(3) + "\n";
    EXPECT_EQ(plan.find("SCAN"), std::string::npos) << query << "\n" << plan;
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << query << "\n" << plan;
  }
}

}  // namespace
}  // namespace kiv::spool
