#include "platform/own_temp_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/temp_dir.h"

namespace tvx {
namespace {

namespace fs = std::filesystem;

std::string bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Whatever already sits at a name (a file, a link to the user's file, a dangling
// link) is taken as taken: skipped, never written through, left as it was.
TEST(OwnTempFile, NamesAlreadyThereAreSkippedAndLeftAlone) {
  test::TempDir dir("own_temp");
  const fs::path users = dir / "users_file";
  std::ofstream(users) << "keep me";
  std::ofstream(dir / "t0") << "someone else's";
  fs::create_symlink(users, dir / "t1");
  fs::create_symlink(dir / "nowhere", dir / "t2");

  auto temp = OwnTempFile::create([&](int i) { return dir / ("t" + std::to_string(i)); });
  ASSERT_TRUE(temp) << temp.error().error;
  EXPECT_EQ(temp->path(), dir / "t3");
  EXPECT_EQ(temp->write_all("matte", 5), 0);
  EXPECT_EQ(temp->close(), 0);
  EXPECT_EQ(temp->rename_onto(dir / "final"), 0);

  EXPECT_EQ(bytes_of(dir / "final"), "matte");
  EXPECT_EQ(bytes_of(users), "keep me");
  EXPECT_EQ(bytes_of(dir / "t0"), "someone else's");
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  EXPECT_TRUE(fs::is_symlink(dir / "t1"));
  EXPECT_TRUE(fs::is_symlink(dir / "t2"));
}

TEST(OwnTempFile, EveryNameTakenOrAFileNotRenamedLeavesNothing) {
  test::TempDir dir("own_temp");
  fs::create_symlink(dir / "nowhere", dir / "taken");
  auto none = OwnTempFile::create([&](int) { return dir / "taken"; }, 3);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().error, EEXIST);
  EXPECT_EQ(none.error().path, dir / "taken");
  EXPECT_FALSE(fs::exists(dir / "nowhere"));

  {
    auto abandoned = OwnTempFile::create([&](int) { return dir / "abandoned"; });
    ASSERT_TRUE(abandoned);
    EXPECT_EQ(abandoned->write_all("half", 4), 0);
  }
  EXPECT_FALSE(fs::exists(dir / "abandoned"));

  auto missing_dir = OwnTempFile::create([&](int) { return dir / "no" / "such" / "folder"; });
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error().error, ENOENT);
}

}  // namespace
}  // namespace tvx
