/*
 * Checks how project names are taken from a repository folder and its origin remote, and how they
 * are merged into the project_history list of an agent's info.json. The repository tests build
 * real folders under a temporary root and enter them with InFolder, because project_names takes no
 * folder and works from the current one. The history tests write a JSON text, call
 * record_project_history and compare the whole file as text, so key order and untouched input
 * count as well.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/os/process.hpp"
#include "common/vekery.hpp"
#include "support/temp_home.hpp"

namespace kiv::vekery {
namespace {

using kiv::testing::read_file;
using kiv::testing::TempHome;
using kiv::testing::write_file;

// Runs the test body with the current folder set to `dir`.
class InFolder {
 public:
  // The old folder is saved before the change. The current folder belongs to the whole process, so
  // two of these must not overlap in different threads.
  explicit InFolder(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~InFolder() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// The ASSERT returns from this helper only: a failed git marks the test as failed, but make_repo
// still goes on.
void git(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"-C", dir.string()});
  auto run = os::run_capture("git", args);
  ASSERT_TRUE(run && run->exit_code == 0) << "git failed";
}

class ProjectTest : public TempHome {
 protected:
  fs::path make_repo(const std::string& name, std::optional<std::string> origin) {
    const fs::path repo = root_ / name;
    fs::create_directories(repo / "src" / "deep");
    git(repo, {"init", "-q"});
    if (origin) git(repo, {"remote", "add", "origin", *origin});
    return repo;
  }
};

TEST(RepoName, FromRemoteUrls) {
  // One suffix is cut and its case matters: "a.git.git" becomes "a.git", while "Widget.GIT" stays
  // whole. A name that ends up empty gives nothing.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"https://github.com/team/widget.git", "widget"},
      {"git@github.com:team/widget.git", "widget"},
      {"git@host:widget.git", "widget"},
      {"widget", "widget"},
      {"https://host/team/widget", "widget"},
      {"https://host/team/widget/", std::nullopt},
      {"", std::nullopt},
      {".git", std::nullopt},
      {"x/Widget.GIT", "Widget.GIT"},
      {"x/a.git.git", "a.git"},
  };
  for (const auto& [url, name] : cases) EXPECT_EQ(repo_name_from_remote(url), name) << url;
}

TEST_F(ProjectTest, NamesFromFolderAndOrigin) {
  auto probe = os::run_capture("git", {"--version"});
  if (!probe || probe->exit_code != 0)
    GTEST_SKIP() << "git cannot be run here (a Wine prefix has no Git for Windows)";
  struct Case {
    std::optional<std::string> origin;
    std::vector<std::string> names;
  };
  // The folder name comes first and the origin's name follows only when it differs.
  const Case cases[] = {
      {"https://example.com/acme/shop.git", {"shop"}},
      {"git@example.com:acme/shop-api.git", {"shop", "shop-api"}},
      {std::nullopt, {"shop"}},
  };
  for (const auto& c : cases) {
    const fs::path repo = make_repo("shop", c.origin);
    {
      // The inner scope ends before remove_all, so the process has left the tree by the time it is
      // deleted. The next case needs the name "shop" free again.
      InFolder in(repo / "src" / "deep");
      EXPECT_EQ(project_names(), c.names) << c.origin.value_or("<no origin>");
    }
    fs::remove_all(repo);
  }
}

TEST_F(ProjectTest, NoRepositoryGivesTheFolderName) {
  fs::create_directories(root_ / "notes");
  InFolder in(root_ / "notes");
  EXPECT_EQ(git_root_name(root_ / "notes"), std::nullopt);
  EXPECT_EQ(project_names(), std::vector<std::string>{"notes"});
}

TEST_F(ProjectTest, GitFileCountsLikeAFolder) {
  fs::create_directories(root_ / "wt" / "sub");
  // The gitdir target does not exist, so the name must come from where the .git file lies and not
  // from where it points.
  write_file(root_ / "wt" / ".git", "gitdir: elsewhere");
  EXPECT_EQ(git_root_name(root_ / "wt" / "sub"), "wt");
}

class HistoryTest : public TempHome {
 protected:
  fs::path info() {
    fs::create_directories(home_ / "vekery" / "a1");
    return home_ / "vekery" / "a1" / "info.json";
  }
};

TEST_F(HistoryTest, MergesNamesAndKeepsKeyOrder) {
  struct Case {
    const char* before;
    std::vector<std::string> names;
    const char* after;
  };
  // Old entries keep their places, even the number 1, and new names go to the end. A lone string
  // becomes a list, and "b" given twice is added once.
  const Case cases[] = {
      {R"({"z":1,"project_history":["shop","other"],"a":2})",
       {"shop", "shop-api"},
       R"({"z":1,"project_history":["shop","other","shop-api"],"a":2})"},
      {R"({"project_history":"shop","k":true})",
       {"shop", "x"},
       R"({"project_history":["shop","x"],"k":true})"},
      {R"({"vek_id":"a1"})", {"shop"}, R"({"vek_id":"a1","project_history":["shop"]})"},
      {R"({"project_history":[1,"a"]})", {"a", "b", "b"}, R"({"project_history":[1,"a","b"]})"},
  };
  for (const auto& c : cases) {
    write_file(info(), c.before);
    record_project_history(info(), c.names);
    EXPECT_EQ(read_file(info()), c.after) << c.before;
  }
}

TEST_F(HistoryTest, LeavesTheFileAloneWhenNothingIsNew) {
  // The spare blanks in the first text would vanish if the file were written out again, so even a
  // rewrite with equal content is noticed.
  for (const char* before : {R"( {"project_history": ["shop"]} )", "not json", "[1,2]"}) {
    write_file(info(), before);
    record_project_history(info(), {"shop"});
    EXPECT_EQ(read_file(info()), before);
  }
  write_file(info(), R"({"a":1})");
  record_project_history(info(), {});
  EXPECT_EQ(read_file(info()), R"({"a":1})");
  record_project_history(agent_paths(home_, "missing-agent").info, {"x"});
  EXPECT_FALSE(fs::exists(home_ / "vekery" / "missing-agent"));
}

}  // namespace
}  // namespace kiv::vekery
