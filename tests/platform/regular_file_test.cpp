/*
 * Builds a temporary directory holding a five-byte file, a link to it, a folder, a FIFO, a link to
 * the FIFO and a link to /dev/zero, then opens each entry with open_regular_file under a
 * ten-second limit. Entries that open must report size 5, stay in blocking mode, carry
 * close-on-exec and read back five bytes. Refused entries must carry the expected errno and text,
 * with code 0 where the refusal comes from the file's type rather than from the OS.
 */
#include "platform/regular_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <optional>

#include "common/bounded_call.h"
#include "common/temp_dir.h"

namespace tvx {
namespace {

namespace fs = std::filesystem;

// Every kind of path a file reader may meet: only regular files (links followed) open,
// and nothing blocks, a FIFO without a writer included.
TEST(OpenRegularFile, OpensOnlyRegularFilesAndNeverBlocks) {
  test::TempDir dir("regular_file");
  std::ofstream(dir / "file.bin", std::ios::binary) << "12345";
  fs::create_symlink(dir / "file.bin", dir / "link.bin");
  fs::create_directory(dir / "folder");
  // The FIFO has no writer, so a plain blocking open for reading would wait here forever.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero");
  fs::create_symlink(dir / "fifo", dir / "fifo-link");

  const struct {
    const char* name;
    bool opens;
    int code;  // when refused
    const char* text;
  } cases[] = {
      {"file.bin", true, 0, nullptr},
      {"link.bin", true, 0, nullptr},
      {"missing", false, ENOENT, "No such file or directory (os error 2)"},
      {"folder", false, EISDIR, "Is a directory (os error 21)"},
      {"fifo", false, 0, "not a regular file"},
      {"fifo-link", false, 0, "not a regular file"},
      {"zero", false, 0, "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / c.name;
    std::optional<Result<RegularFile, OpenFileError>> got;
    // The ten-second limit turns a hanging open into a failed assertion; got is only dereferenced
    // below, once the call has returned.
    ASSERT_TRUE(test::returns_within(
        std::chrono::seconds(10), [&] { got = open_regular_file(path); }, [&] { test::release_fifo_reader(path); }));
    ASSERT_EQ(got->has_value(), c.opens);
    if (c.opens) {
      EXPECT_EQ((*got)->size, 5u);
      // Whatever flags the open used, the descriptor handed back must block on reads and be
      // close-on-exec, so programs started by exec do not inherit it.
      const int flags = ::fcntl((*got)->fd.get(), F_GETFL);
      EXPECT_EQ(flags & O_NONBLOCK, 0);  // reads block as usual
      EXPECT_NE(::fcntl((*got)->fd.get(), F_GETFD) & FD_CLOEXEC, 0);
      char bytes[8];
      // The eight-byte buffer asks for more than the file holds, so a count of 5 shows the whole
      // content was read and nothing past it.
      EXPECT_EQ(::read((*got)->fd.get(), bytes, sizeof bytes), 5);
    } else {
      EXPECT_EQ(got->error().code, c.code);
      EXPECT_EQ(got->error().text(), c.text);
    }
  }
}

}  // namespace
}  // namespace tvx
