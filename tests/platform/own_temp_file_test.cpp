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

  auto temp = OwnTempFile::create([&](int i) { return dir / std::string("t").append(std::to_string(i)); });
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

// A final name that leaves room for the suffix keeps it whole; a longer one is cut so
// that the whole is exactly at the limit, or just under it where the cut would split
// a character.
TEST(FittedTempName, StaysWithinTheNameLimitAndCutsOnlyBetweenCharacters) {
  const std::string suffix = ".4194304-0badf00d.part";  // 22 bytes
  const std::string a233(233, 'a');
  struct Case {
    std::string name;
    std::size_t name_max;
    std::string expected;
  };
  const std::string e_acute = "\xc3\xa9";
  const std::string clapper = "\xf0\x9f\x8e\xac";
  const Case cases[] = {
      {"frame_00042.png", 255, "frame_00042.png" + suffix},
      {a233, 255, a233 + suffix},                                                        // exactly at the limit
      {a233 + "b", 255, a233 + suffix},                                                  // one byte over
      {std::string(232, 'a') + e_acute, 256, std::string(232, 'a') + e_acute + suffix},  // fits
      {std::string(232, 'a') + e_acute, 255, std::string(232, 'a') + suffix},            // the cut would split it
      {std::string(229, 'a') + clapper, 255, std::string(229, 'a') + clapper + suffix},
      {std::string(230, 'a') + clapper, 255, std::string(230, 'a') + suffix},
      {std::string(231, 'a') + clapper, 255, std::string(231, 'a') + suffix},
      {std::string(232, 'a') + clapper, 255, std::string(232, 'a') + suffix},
      {"frame_00042.png", 20, suffix},  // no room at all: the suffix alone
  };
  for (const Case& c : cases) {
    const std::string fitted = fitted_temp_name(c.name, suffix, c.name_max);
    EXPECT_EQ(fitted, c.expected) << c.name.size() << " bytes, limit " << c.name_max;
  }
}

}  // namespace
}  // namespace tvx
