/*
 * Checks the table that maps an agent id to its address and pid, from the first registration to
 * removal. Ordinary steps go through the public functions, and raw SQL over open_registry sets or
 * reads what these do not offer. Comparing a lookup with nullopt demands a lookup that succeeded
 * and found nothing, so an error would fail the test.
 */
#include "common/registry.hpp"

#include <gtest/gtest.h>

#include "common/os/process.hpp"
#include "support/temp_home.hpp"

namespace kiv::registry {
namespace {

using kiv::testing::TempHome;

class RegistryTest : public TempHome {
 protected:
  fs::path base() {
    fs::create_directories(home_ / "vekery");
    return home_ / "vekery";
  }
};

TEST_F(RegistryTest, RegisterLookupReplaceUnregister) {
  EXPECT_EQ(lookup_address("x", base()), std::nullopt);  // a lookup writes nothing
  EXPECT_FALSE(fs::exists(base() / ".registry"));
  ASSERT_TRUE(register_agent("x", "127.0.0.1:50123", base()));
  EXPECT_TRUE(fs::exists(base() / ".registry"));
  EXPECT_EQ(lookup_address("x", base()), "127.0.0.1:50123");
  EXPECT_EQ(lookup_pid("x", base()), os::current_pid());
  ASSERT_TRUE(register_agent("x", "127.0.0.1:50124", base()));
  EXPECT_EQ(lookup_address("x", base()), "127.0.0.1:50124");
  auto conn = open_registry(base());
  auto st = conn->prepare("SELECT COUNT(*), started FROM agents");
  ASSERT_EQ(st->step(), db::Step::row);
  // Two registrations under one id leave one row: the second replaces the first.
  EXPECT_EQ(st->integer(0), 1);
  EXPECT_TRUE(st->text(1).ends_with("T")) << st->text(1);
  ASSERT_TRUE(unregister_agent("x", base()));
  EXPECT_EQ(lookup_address("x", base()), std::nullopt);
  EXPECT_EQ(lookup_pid("x", base()), std::nullopt);
  // Removing an id that has no row is a success, so a caller may unregister twice.
  EXPECT_TRUE(unregister_agent("x", base()));
}

TEST_F(RegistryTest, MissingBaseFolder) {
  const fs::path missing = root_ / "nope";
  auto r = register_agent("x", "127.0.0.1:1", missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, 14);  // SQLITE_CANTOPEN
  EXPECT_EQ(lookup_address("x", missing), std::nullopt);
  EXPECT_EQ(lookup_pid("x", missing), std::nullopt);
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(RegistryTest, PidOutsideTheU32RangeGivesNothing) {
  ASSERT_TRUE(register_agent("x", "127.0.0.1:1", base()));
  auto conn = open_registry(base());
  // 4294967296 is 2^32, one above the range. Cut to 32 bits it would read as pid 0, and the -1
  // below as 4294967295.
  ASSERT_TRUE(conn->exec("UPDATE agents SET pid = 4294967296"));
  EXPECT_EQ(lookup_pid("x", base()), std::nullopt);
  ASSERT_TRUE(conn->exec("UPDATE agents SET pid = -1"));
  EXPECT_EQ(lookup_pid("x", base()), std::nullopt);
}

}  // namespace
}  // namespace kiv::registry
