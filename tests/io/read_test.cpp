#include "io/read.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>

#include "common/bounded_call.h"
#include "fixtures.h"
#include "io/exr.h"
#include "io/exr_fixtures.h"

namespace tvx {
namespace {

using fixtures::Bytes;
using fixtures::TempDir;

// ---------------------------------------------------------------------------
// Format and FrameError

TEST(FormatTest, FromExtension) {
  const struct {
    const char* ext;
    std::optional<Format> want;
  } cases[] = {
      {"png", Format::Png},   {"PNG", Format::Png},         {"Png", Format::Png}, {"jpg", Format::Jpeg},
      {"JPEG", Format::Jpeg}, {"jpeg", Format::Jpeg},       {"exr", Format::Exr}, {"EXR", Format::Exr},
      {"tif", std::nullopt},  {"", std::nullopt},           {"pn", std::nullopt}, {"png ", std::nullopt},
      {"jpe", std::nullopt},  {"\xc3\xa9xr", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext);
    const auto got = Format::from_extension(c.ext);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->kind, c.want->kind);
    }
  }
}

TEST(FormatTest, OfPathTakesTheFileNameExtension) {
  const struct {
    const char* path;
    std::optional<Format> want;
    const char* ext;  // reported when unknown
  } cases[] = {
      {"dir/frame_00001.PNG", Format::Png, ""},
      {"frame.Png", Format::Png, ""},
      {"a.b.jpeg", Format::Jpeg, ""},
      {"/x.y/shot.exr", Format::Exr, ""},
      {"frames/shot.exr/", Format::Exr, ""},
      {"frame.tif", std::nullopt, "tif"},
      {"frame.TIF", std::nullopt, "TIF"},
      {"frame", std::nullopt, ""},
      {".png", std::nullopt, ""},
      {"frame.", std::nullopt, ""},
      {"dir.png/frame", std::nullopt, ""},
      {"dir/..", std::nullopt, ""},
      {"/", std::nullopt, ""},
      {"frame.\xff\xfe", std::nullopt, "\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto got = Format::of_path(c.path);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->kind, c.want->kind);
    } else {
      ASSERT_TRUE(got.error().is<FrameError::UnknownExtension>());
      EXPECT_EQ(got.error().as<FrameError::UnknownExtension>().ext, c.ext);
      EXPECT_EQ(got.error().as<FrameError::UnknownExtension>().path, c.path);
    }
  }
}

TEST(FrameErrorTest, MessagesAndDebugForms) {
  const struct {
    FrameError error;
    const char* message;
    const char* debug;
  } cases[] = {
      {FrameError::UnknownExtension{"in/f.tif", "tif"},
       "in/f.tif: \"tif\" is not a format Veltrask extracts; expected .png, .jpg or .exr",
       "UnknownExtension { path: \"in/f.tif\", ext: \"tif\" }"},
      {FrameError::UnknownExtension{"in/frame", ""},
       "in/frame: \"\" is not a format Veltrask extracts; expected .png, .jpg or .exr",
       "UnknownExtension { path: \"in/frame\", ext: \"\" }"},
      {FrameError::Decode{"a\\b.png", "PNG", "bad \"IHDR\""}, "a\\b.png: not a readable PNG image: bad \"IHDR\"",
       "Decode { path: \"a\\\\b.png\", format: \"PNG\", message: \"bad \\\"IHDR\\\"\" }"},
      {FrameError::MatteSize{"out/frame_00001.png", 4, 2, 7, 8},
       "out/frame_00001.png: matte is 7 bytes, but 4x2 needs 8",
       "MatteSize { path: \"out/frame_00001.png\", width: 4, height: 2, got: 7, want: 8 }"},
      {FrameError::Io{"in/\xff.png", OsError::from_errno(ENOENT)},
       "in/\xef\xbf\xbd.png: No such file or directory (os error 2)",
       "Io { path: \"in/\xef\xbf\xbd.png\", source: Os { code: 2, kind: NotFound, message: \"No such file or "
       "directory\" } }"},
      {FrameError::Io{"x.png", OsError::other("stream ended")}, "x.png: stream ended",
       "Io { path: \"x.png\", source: Custom { kind: Other, error: \"stream ended\" } }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

// ---------------------------------------------------------------------------
// read_frame: dispatch and errors

Frame read_ok(const std::filesystem::path& path) {
  auto f = read_frame(path, false, InputColorSpace::Auto);
  if (!f) ADD_FAILURE() << f.error().message();
  return f ? *f : Frame{};
}

FrameError read_err(const std::filesystem::path& path) {
  auto f = read_frame(path, false, InputColorSpace::Auto);
  if (f) {
    ADD_FAILURE() << "read succeeded: " << path;
    return FrameError::Decode{path, "", ""};
  }
  return f.error();
}

TEST(ReadFrame, ErrorOrderAndKinds) {
  TempDir dir;
  // The extension is judged before the file is touched.
  auto e = read_err(dir / "missing.tif");
  EXPECT_TRUE(e.is<FrameError::UnknownExtension>());

  e = read_err(dir / "missing.png");
  ASSERT_TRUE(e.is<FrameError::Io>());
  EXPECT_EQ(e.as<FrameError::Io>().path, dir / "missing.png");
  EXPECT_EQ(e.message(), (dir / "missing.png").string() + ": No such file or directory (os error 2)");

  std::filesystem::create_directory(dir / "folder.jpg");
  EXPECT_TRUE(read_err(dir / "folder.jpg").is<FrameError::Io>());

  // Content is never sniffed: a PNG named .jpg fails as a JPEG.
  fixtures::write_file(dir / "png.jpg", fixtures::make_rgb_png(2, 2, fixtures::test_rgb(2, 2)));
  e = read_err(dir / "png.jpg");
  ASSERT_TRUE(e.is<FrameError::Decode>());
  EXPECT_EQ(e.as<FrameError::Decode>().format, "JPEG");
  EXPECT_EQ(e.as<FrameError::Decode>().path, dir / "png.jpg");

  fixtures::write_file(dir / "empty.png", {});
  e = read_err(dir / "empty.png");
  ASSERT_TRUE(e.is<FrameError::Decode>());
  EXPECT_EQ(e.as<FrameError::Decode>().format, "PNG");
  fixtures::write_file(dir / "empty.jpeg", {});
  EXPECT_TRUE(read_err(dir / "empty.jpeg").is<FrameError::Decode>());
}

TEST(ReadFrame, Rgb8PngAndJpegAndIgnoredExrFlags) {
  TempDir dir;
  const Bytes rgb = fixtures::test_rgb(37, 23);
  const Bytes png = fixtures::make_rgb_png(37, 23, rgb);
  const Bytes jpg = fixtures::make_rgb_jpeg(37, 23, rgb, 100);
  fixtures::write_file(dir / "f.png", png);
  fixtures::write_file(dir / "f.JPG", jpg);

  const Frame p = read_ok(dir / "f.png");
  EXPECT_EQ(p.width, 37u);
  EXPECT_EQ(p.height, 23u);
  EXPECT_EQ(p.file_bytes, png.size());
  EXPECT_EQ(p.rgb, rgb);

  const Frame j = read_ok(dir / "f.JPG");
  EXPECT_EQ(j.width, 37u);
  EXPECT_EQ(j.height, 23u);
  EXPECT_EQ(j.file_bytes, jpg.size());
  ASSERT_EQ(j.rgb.size(), rgb.size());
  double total = 0;
  for (std::size_t i = 0; i < rgb.size(); ++i) total += std::abs(int{j.rgb[i]} - rgb[i]);
  EXPECT_LT(total / static_cast<double>(rgb.size()), 4.0);  // lossy, but the same picture

  for (bool legacy : {false, true}) {
    for (auto cs : {InputColorSpace::Auto, InputColorSpace::Srgb, InputColorSpace::Linear, InputColorSpace::AcesCg}) {
      EXPECT_EQ(read_frame(dir / "f.png", legacy, cs)->rgb, p.rgb);
      EXPECT_EQ(read_frame(dir / "f.JPG", legacy, cs)->rgb, j.rgb);
    }
  }
}

// One set of buffers through frames of changing format, size and layout, as a reader
// lane uses it: each result is the one a fresh read gives, whatever the buffers held
// before (larger or smaller frames and files, a failed read).
TEST(ReadFrame, ReusedBuffersGiveWhatAFreshReadGives) {
  TempDir dir;
  fixtures::write_file(dir / "big.png", fixtures::make_rgb_png(64, 48, fixtures::test_rgb(64, 48)));
  fixtures::write_file(dir / "small.jpg", fixtures::make_rgb_jpeg(7, 5, fixtures::test_rgb(7, 5)));
  fixtures::JpegSpec gray_spec;
  gray_spec.width = 40, gray_spec.height = 21, gray_spec.components = 1, gray_spec.in_space = JCS_GRAYSCALE;
  gray_spec.pixels = Bytes(40 * 21, 99);
  fixtures::write_file(dir / "gray.jpg", fixtures::make_jpeg(gray_spec));
  // Taller than a band of the EXR reader, and a float one (another conversion).
  fixtures::write_exr(dir / "tall.exr", fixtures::rgb_part(45, 601, Imf::HALF));
  fixtures::write_exr(dir / "float.exr", fixtures::rgb_part(30, 20, Imf::FLOAT));
  fixtures::write_file(dir / "laced.png", fixtures::make_rgb_png(33, 21, fixtures::test_rgb(33, 21), true));
  fixtures::write_file(dir / "tiny.png", fixtures::make_rgb_png(1, 1, Bytes{1, 2, 3}));
  Bytes cut = fixtures::make_rgb_png(64, 48, fixtures::test_rgb(64, 48));
  cut.resize(cut.size() / 2);
  fixtures::write_file(dir / "cut.png", cut);
  // Larger than any file before it: the file buffer has to grow.
  Bytes noise(300 * 200 * 3);
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
  fixtures::write_file(dir / "noise.png", fixtures::make_rgb_png(300, 200, noise));

  ReadBuffers buffers;
  for (const char* name : {"big.png", "small.jpg", "laced.png", "tiny.png", "cut.png", "big.png", "gray.jpg",
                           "tall.exr", "noise.png", "small.jpg", "float.exr", "noise.png", "tall.exr", "gray.jpg"}) {
    SCOPED_TRACE(name);
    const auto fresh = read_frame(dir / name, false, InputColorSpace::Auto);
    auto reused = read_frame(dir / name, false, InputColorSpace::Auto, buffers);
    ASSERT_EQ(reused.has_value(), fresh.has_value());
    if (!fresh) {
      EXPECT_EQ(reused.error().message(), fresh.error().message());
      continue;
    }
    EXPECT_EQ(reused->width, fresh->width);
    EXPECT_EQ(reused->height, fresh->height);
    EXPECT_EQ(reused->file_bytes, fresh->file_bytes);
    EXPECT_EQ(reused->rgb, fresh->rgb);
    buffers.rgb = std::move(reused->rgb);
  }
  EXPECT_GE(buffers.file_capacity, std::filesystem::file_size(dir / "noise.png"));
}

// A frame must be a regular file: a FIFO put in its place after the frames were
// planned would block its reader's open for good, and a device such as /dev/zero reads
// without end. Each is the frame's Io error, whatever the format.
TEST(ReadFrame, FifosAndDevicesAreRefusedWithoutBlocking) {
  TempDir dir;
  for (const std::string ext : {"png", "jpg", "exr"}) {
    const auto fifo = dir / ("fifo." + ext);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto zero = dir / ("zero." + ext);
    std::filesystem::create_symlink("/dev/zero", zero);
    for (const auto& path : {fifo, zero}) {
      SCOPED_TRACE(path.filename().string());
      std::optional<FrameResult<Frame>> got;
      ASSERT_TRUE(test::returns_within(
          std::chrono::seconds(10), [&] { got = read_frame(path, false, InputColorSpace::Auto); },
          [&] { test::release_fifo_reader(path); }));
      ASSERT_FALSE(got->has_value());
      ASSERT_TRUE(got->error().is<FrameError::Io>()) << got->error().debug();
      EXPECT_EQ(got->error().message(), path.string() + ": not a regular file");
    }
  }
}

// A PNG or JPEG frame is read whole, so a file larger than the budget is refused before
// a byte of it is read (these sparse files take no room on disk).
TEST(ReadFrame, FileLargerThanTheBudgetIsRefusedUnread) {
  TempDir dir;
  const struct {
    const char* name;
    std::uint64_t size;
    const char* format;
  } cases[] = {{"x.png", std::uint64_t{3} << 30, "PNG"}, {"x.jpg", kDecodeBudget + 1, "JPEG"}};
  for (const auto& c : cases) {
    const auto path = dir / c.name;
    { std::ofstream create(path); }
    std::filesystem::resize_file(path, c.size);
    const FrameError e = read_err(path);
    EXPECT_EQ(e.message(), path.string() + ": not a readable " + c.format + " image: Memory limit exceeded");
  }
}

// EXR frames go whole to the EXR reader, with the switch and colour space as given.
TEST(ReadFrame, ExrIsHandedToTheExrReader) {
  TempDir dir;
  const auto path = dir / "f.EXR";
  fixtures::write_exr(path, fixtures::rgb_part(6, 4, Imf::FLOAT));
  for (bool legacy : {false, true}) {
    for (auto cs : {InputColorSpace::Auto, InputColorSpace::Srgb, InputColorSpace::AcesCg}) {
      const auto via_read = read_frame(path, legacy, cs);
      const auto direct = read_exr(path, legacy, cs);
      ASSERT_TRUE(via_read.has_value()) << via_read.error().message();
      ASSERT_TRUE(direct.has_value());
      EXPECT_EQ(via_read->rgb, direct->rgb);
      EXPECT_EQ(via_read->width, 6u);
      EXPECT_EQ(via_read->file_bytes, std::filesystem::file_size(path));
    }
  }
  const auto missing = read_frame(dir / "none.exr", false, InputColorSpace::Auto);
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(missing.error().is<FrameError::UnknownExtension>());
}

// ---------------------------------------------------------------------------
// PNG layouts

Bytes be16(std::initializer_list<unsigned> samples) {
  Bytes out;
  for (unsigned v : samples) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

Frame decode_png(const fixtures::PngSpec& params) {
  const Bytes png = fixtures::make_png(params);
  auto f = decode_frame("mem.png", Format::Png, png);
  if (!f) {
    ADD_FAILURE() << f.error().message();
    return {};
  }
  EXPECT_EQ(f->file_bytes, png.size());
  EXPECT_EQ(f->width, params.width);
  EXPECT_EQ(f->height, params.height);
  return *f;
}

TEST(ReadPng, LayoutsConvertToRgb8) {
  using fixtures::PngSpec;
  struct Case {
    const char* name;
    PngSpec png;
    Bytes want;
  };
  std::vector<Case> cases;
  {
    PngSpec s;  // 16-bit samples reduce to the nearest 8-bit value
    s.width = 5, s.color_type = PNG_COLOR_TYPE_GRAY, s.bit_depth = 16;
    s.rows = be16({0, 128, 129, 32767, 65535});
    cases.push_back({"gray16", s, {0, 0, 0, 0, 0, 0, 1, 1, 1, 127, 127, 127, 255, 255, 255}});
  }
  {
    PngSpec s;
    s.width = 8, s.color_type = PNG_COLOR_TYPE_GRAY, s.bit_depth = 1;
    s.rows = {0b10110001};
    cases.push_back(
        {"gray1", s, {255, 255, 255, 0, 0, 0, 255, 255, 255, 255, 255, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 255, 255}});
  }
  {
    PngSpec s;
    s.width = 4, s.color_type = PNG_COLOR_TYPE_GRAY, s.bit_depth = 2;
    s.rows = {0b00011011};
    cases.push_back({"gray2", s, {0, 0, 0, 85, 85, 85, 170, 170, 170, 255, 255, 255}});
  }
  {
    PngSpec s;
    s.width = 2, s.color_type = PNG_COLOR_TYPE_GRAY, s.bit_depth = 4;
    s.rows = {0x3F};
    cases.push_back({"gray4", s, {51, 51, 51, 255, 255, 255}});
  }
  {
    PngSpec s;  // alpha is dropped, never blended: transparent pixels keep their colour
    s.width = 2, s.color_type = PNG_COLOR_TYPE_RGB_ALPHA;
    s.rows = {10, 20, 30, 0, 200, 100, 50, 0};
    cases.push_back({"rgba8 transparent", s, {10, 20, 30, 200, 100, 50}});
  }
  {
    PngSpec s;
    s.width = 2, s.color_type = PNG_COLOR_TYPE_GRAY_ALPHA;
    s.rows = {7, 0, 250, 128};
    cases.push_back({"gray alpha 8", s, {7, 7, 7, 250, 250, 250}});
  }
  {
    PngSpec s;
    s.width = 1, s.color_type = PNG_COLOR_TYPE_RGB_ALPHA, s.bit_depth = 16;
    s.rows = be16({65535, 129, 32767, 0});
    cases.push_back({"rgba16", s, {255, 1, 127}});
  }
  {
    PngSpec s;
    s.width = 1, s.color_type = PNG_COLOR_TYPE_GRAY_ALPHA, s.bit_depth = 16;
    s.rows = be16({128, 65535});
    cases.push_back({"gray alpha 16", s, {0, 0, 0}});
  }
  {
    PngSpec s;
    s.width = 2, s.color_type = PNG_COLOR_TYPE_RGB, s.bit_depth = 16;
    s.rows = be16({1, 2, 3, 65000, 40000, 300});
    cases.push_back({"rgb16", s, {0, 0, 0, 253, 156, 1}});
  }
  {
    PngSpec s;
    s.width = 3, s.color_type = PNG_COLOR_TYPE_PALETTE, s.bit_depth = 8;
    s.palette = {{255, 0, 0}, {0, 255, 0}, {1, 2, 3}};
    s.rows = {2, 0, 1};
    cases.push_back({"palette", s, {1, 2, 3, 255, 0, 0, 0, 255, 0}});
  }
  {
    PngSpec s;  // with tRNS the palette expands to RGBA; alpha then dropped
    s.width = 3, s.color_type = PNG_COLOR_TYPE_PALETTE, s.bit_depth = 2;
    s.palette = {{255, 0, 0}, {0, 255, 0}, {1, 2, 3}};
    s.trns_alpha = {0, 128};
    s.rows = {0b10000100};
    cases.push_back({"palette trns", s, {1, 2, 3, 255, 0, 0, 0, 255, 0}});
  }
  {
    PngSpec s;
    s.width = 2, s.color_type = PNG_COLOR_TYPE_GRAY, s.bit_depth = 8;
    s.trns_color = true, s.trns_value.gray = 9;
    s.rows = {9, 10};
    cases.push_back({"gray trns", s, {9, 9, 9, 10, 10, 10}});
  }
  {
    PngSpec s;
    s.width = 2, s.color_type = PNG_COLOR_TYPE_RGB, s.bit_depth = 16;
    s.trns_color = true, s.trns_value.red = 1, s.trns_value.green = 2, s.trns_value.blue = 3;
    s.rows = be16({1, 2, 3, 514, 514, 514});
    cases.push_back({"rgb16 trns", s, {0, 0, 0, 2, 2, 2}});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_png(c.png).rgb, c.want);
  }
}

// Interlacing changes the storage order only: every layout decodes to the same
// pixels as its plain twin.
TEST(ReadPng, Adam7MatchesPlainTwin) {
  using fixtures::PngSpec;
  const std::uint32_t w = 13, h = 11;
  const Bytes rgb = fixtures::test_rgb(w, h);
  struct Case {
    int color_type;
    int depth;
    unsigned channels;
  };
  for (const Case c : {Case{PNG_COLOR_TYPE_RGB, 8, 3}, Case{PNG_COLOR_TYPE_GRAY, 16, 1},
                       Case{PNG_COLOR_TYPE_RGB_ALPHA, 8, 4}, Case{PNG_COLOR_TYPE_GRAY, 8, 1}}) {
    SCOPED_TRACE(c.color_type * 100 + c.depth);
    PngSpec s;
    s.width = w, s.height = h, s.color_type = c.color_type, s.bit_depth = c.depth;
    for (std::size_t i = 0; i < std::size_t{w} * h * c.channels * (c.depth / 8); ++i) {
      s.rows.push_back(rgb[i % rgb.size()] ^ static_cast<std::uint8_t>(i * 7));
    }
    const Frame plain = decode_png(s);
    s.interlace = true;
    const Bytes adam7 = fixtures::make_png(s);
    ASSERT_EQ(adam7[28], 1);  // really interlaced
    const Frame inter = decode_png(s);
    EXPECT_EQ(inter.rgb, plain.rgb);
    if (c.color_type == PNG_COLOR_TYPE_RGB) {
      EXPECT_EQ(plain.rgb, s.rows);
    }
  }
}

TEST(ReadPng, DamagedFilesAreDecodeErrors) {
  const Bytes png = fixtures::make_rgb_png(64, 48, fixtures::test_rgb(64, 48));
  for (std::size_t keep :
       {std::size_t{0}, std::size_t{7}, std::size_t{20}, std::size_t{33}, png.size() / 2, png.size() - 13}) {
    SCOPED_TRACE(keep);
    const Bytes cut(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(keep));
    auto f = decode_frame("cut.png", Format::Png, cut);
    ASSERT_FALSE(f.has_value());
    ASSERT_TRUE(f.error().is<FrameError::Decode>());
    EXPECT_EQ(f.error().as<FrameError::Decode>().format, "PNG");
    EXPECT_FALSE(f.error().as<FrameError::Decode>().message.empty());
  }
  Bytes bad_crc = png;
  bad_crc[17] ^= 1;  // IHDR width changed, CRC not
  EXPECT_FALSE(decode_frame("crc.png", Format::Png, bad_crc).has_value());
}

// The budget counts what the decode holds at its peak: the RGB8 frame every layout
// becomes, the decoded image ahead of its conversion when interlaced (every pass lands
// before any row is complete), and libpng's current and previous row (padded by 64
// bytes each). Sizes are patched into a small file, so a size within the budget fails
// only for its missing data.
TEST(ReadPng, BudgetCountsTheFrameItDecodesTo) {
  const struct {
    const char* name;
    int color_type;
    int depth;
    bool interlace;
    std::uint32_t width, height;
    bool over;
  } cases[] = {
      // 65 KB of 1-bit gray once became a 1.6 GB frame.
      {"1-bit gray 23170 x 23170", PNG_COLOR_TYPE_GRAY, 1, false, 23170, 23170, true},
      // Decoded at exactly the budget as gray; three times that as RGB8.
      {"gray 8192 x 65536", PNG_COLOR_TYPE_GRAY, 8, false, 8192, 65536, true},
      // RGB8 rows decode straight into the frame: 3 x 262016 x 681 + 2 x (3 x 262016 + 64)
      // is exactly the budget, which is not refused.
      {"RGB8 at the budget", PNG_COLOR_TYPE_RGB, 8, false, 262016, 681, false},
      {"RGB8 a row over", PNG_COLOR_TYPE_RGB, 8, false, 262016, 682, true},
      {"RGB8 450 MB", PNG_COLOR_TYPE_RGB, 8, false, 15000, 10000, false},
      {"RGB8 450 MB interlaced", PNG_COLOR_TYPE_RGB, 8, true, 15000, 10000, true},
      {"RGBA16 8000 x 8000", PNG_COLOR_TYPE_RGBA, 16, false, 8000, 8000, false},
      {"RGBA16 8000 x 8000 interlaced", PNG_COLOR_TYPE_RGBA, 16, true, 8000, 8000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::PngSpec s;
    s.width = 8, s.height = 8, s.color_type = c.color_type, s.bit_depth = c.depth, s.interlace = c.interlace;
    const unsigned channels = c.color_type == PNG_COLOR_TYPE_GRAY ? 1 : c.color_type == PNG_COLOR_TYPE_RGB ? 3 : 4;
    s.rows = Bytes((8 * channels * static_cast<unsigned>(c.depth) + 7) / 8 * 8, 0x5a);
    Bytes png = fixtures::make_png(s);
    fixtures::patch_png_size(png, c.width, c.height);
    auto f = decode_frame("big.png", Format::Png, png);
    ASSERT_FALSE(f.has_value());
    ASSERT_TRUE(f.error().is<FrameError::Decode>());
    EXPECT_EQ(f.error().as<FrameError::Decode>().message == "Memory limit exceeded", c.over) << f.error().message();
  }
}

TEST(ReadPng, BudgetRefusesBeforeDecodingAndAllowsLongRows) {
  // 16384 x 16384 RGB is 805,306,368 bytes: over the budget, refused from the header.
  Bytes png = fixtures::make_rgb_png(4, 4, fixtures::test_rgb(4, 4));
  fixtures::patch_png_size(png, 16384, 16384);
  auto f = decode_frame("big.png", Format::Png, png);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().message(), "big.png: not a readable PNG image: Memory limit exceeded");

  // Sizes whose product overflows 32 bits, and the largest width PNG allows.
  for (auto [w, h] :
       {std::pair<std::uint32_t, std::uint32_t>{65536, 65536}, {0x7fffffffu, 0x7fffffffu}, {0x7fffffffu, 1}}) {
    fixtures::patch_png_size(png, w, h);
    f = decode_frame("big.png", Format::Png, png);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().as<FrameError::Decode>().message, "Memory limit exceeded");
  }

  // A row wider than a million pixels is well inside the budget.
  fixtures::PngSpec wide;
  wide.width = 1'000'001, wide.height = 1, wide.color_type = PNG_COLOR_TYPE_GRAY;
  wide.rows = Bytes(1'000'001);
  for (std::size_t i = 0; i < wide.rows.size(); ++i) wide.rows[i] = static_cast<std::uint8_t>(i % 251);
  const Frame long_row = decode_png(wide);
  ASSERT_EQ(long_row.rgb.size(), 3'000'003u);
  EXPECT_EQ(long_row.rgb[3 * 1'000'000], 1'000'000 % 251);
  wide.width = 1, wide.height = 1'000'001;
  EXPECT_EQ(decode_png(wide).rgb.size(), 3'000'003u);
}

// ---------------------------------------------------------------------------
// JPEG

TEST(ReadJpeg, GrayCmykAndProgressive) {
  {
    fixtures::JpegSpec s;
    s.width = 9, s.height = 3, s.components = 1, s.in_space = JCS_GRAYSCALE, s.quality = 100;
    s.pixels = Bytes(27, 77);
    const Bytes jpg = fixtures::make_jpeg(s);
    auto f = decode_frame("g.jpg", Format::Jpeg, jpg);
    ASSERT_TRUE(f.has_value()) << f.error().message();
    EXPECT_EQ(f->rgb, Bytes(81, 77));
  }
  {
    // Adobe-style CMYK stores inverted ink: all 255 is white, K 0 is black.
    fixtures::JpegSpec s;
    s.width = 16, s.height = 8, s.components = 4, s.in_space = JCS_CMYK, s.quality = 100;
    for (std::uint32_t i = 0; i < 16 * 8; ++i) {
      const bool left = (i % 16) < 8;
      const Bytes px = left ? Bytes{255, 255, 255, 255} : Bytes{255, 255, 255, 0};
      s.pixels.insert(s.pixels.end(), px.begin(), px.end());
    }
    for (J_COLOR_SPACE space : {JCS_CMYK, JCS_YCCK}) {
      s.jpeg_space = space;
      auto f = decode_frame("cmyk.jpg", Format::Jpeg, fixtures::make_jpeg(s));
      ASSERT_TRUE(f.has_value()) << f.error().message();
      ASSERT_EQ(f->rgb.size(), 16u * 8 * 3);
      EXPECT_GE(f->rgb[3 * 16 * 4 + 3], 250);     // left: white
      EXPECT_LE(f->rgb[3 * 16 * 4 + 3 * 15], 5);  // right: black
    }
  }
  {
    const Bytes rgb = fixtures::test_rgb(40, 30);
    fixtures::JpegSpec s;
    s.width = 40, s.height = 30, s.pixels = rgb, s.quality = 90;
    const auto base = decode_frame("b.jpg", Format::Jpeg, fixtures::make_jpeg(s));
    s.progressive = true;
    const auto prog = decode_frame("p.jpg", Format::Jpeg, fixtures::make_jpeg(s));
    ASSERT_TRUE(base && prog);
    EXPECT_EQ(base->rgb, prog->rgb);
  }
}

// libjpeg fills the rows of a truncated file with grey and calls it a warning; here
// it is a decode failure, in baseline and progressive files alike.
TEST(ReadJpeg, TruncatedFilesAreDecodeErrors) {
  const Bytes rgb = fixtures::test_rgb(64, 64);
  fixtures::JpegSpec s;
  s.width = 64, s.height = 64, s.pixels = rgb;
  for (bool progressive : {false, true}) {
    s.progressive = progressive;
    const Bytes jpg = fixtures::make_jpeg(s);
    for (std::size_t keep : {std::size_t{2}, std::size_t{100}, jpg.size() / 2, jpg.size() - 2}) {
      SCOPED_TRACE(std::to_string(progressive) + " " + std::to_string(keep));
      const Bytes cut(jpg.begin(), jpg.begin() + static_cast<std::ptrdiff_t>(keep));
      auto f = decode_frame("cut.jpg", Format::Jpeg, cut);
      ASSERT_FALSE(f.has_value());
      ASSERT_TRUE(f.error().is<FrameError::Decode>());
      EXPECT_EQ(f.error().as<FrameError::Decode>().format, "JPEG");
    }
  }
  s.progressive = false;
  const Bytes jpg = fixtures::make_jpeg(s);
  auto f = decode_frame("cut.jpg", Format::Jpeg, Bytes(jpg.begin(), jpg.end() - 300));
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().message(), "cut.jpg: not a readable JPEG image: Premature end of JPEG file");
}

// Each scan is a pass over the blocks of its components and a repeated scan is only a
// warning to libjpeg, so the count of scans is bounded: up to the bound a file reads (to
// the same pixels: a repeat decodes to the same coefficients), one more is refused
// before its work is done. The repeated scan is a chroma scan that visits an eighteenth
// of the image's blocks, so that 500 scans stay within the bound on the blocks they visit.
TEST(ReadJpeg, ScanCountIsBounded) {
  const Bytes jpg = fixtures::small_chroma_scans_jpeg(64, 64, fixtures::test_rgb(64, 64));
  const auto plain = decode_frame("scans.jpg", Format::Jpeg, jpg);
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  const std::size_t scans = fixtures::jpeg_scan_count(jpg);
  ASSERT_GT(scans, fixtures::kSmallChromaScan);
  const struct {
    std::size_t total;
    bool reads;
  } cases[] = {{scans + 1, true}, {500, true}, {501, false}, {5000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.total);
    const Bytes many = fixtures::repeat_jpeg_scan(jpg, fixtures::kSmallChromaScan, c.total - scans);
    ASSERT_EQ(fixtures::jpeg_scan_count(many), c.total);
    auto f = decode_frame("scans.jpg", Format::Jpeg, many);
    if (c.reads) {
      ASSERT_TRUE(f.has_value()) << f.error().message();
      EXPECT_EQ(f->rgb, plain->rgb);
    } else {
      ASSERT_FALSE(f.has_value());
      EXPECT_EQ(f.error().message(), "scans.jpg: not a readable JPEG image: more than 500 scans");
    }
  }
}

// The file up to the end of its last scan's header: that scan's coded data is missing.
Bytes cut_after_last_scan_header(const Bytes& jpeg) {
  std::size_t sos = jpeg.size() - 4;
  while (sos > 0 && !(jpeg[sos] == 0xFF && jpeg[sos + 1] == 0xDA)) --sos;
  const std::size_t end = sos + 2 + (std::size_t{jpeg[sos + 2]} << 8 | jpeg[sos + 3]);
  return Bytes(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(end));
}

// The blocks all scans visit together are bounded at 32 times the image's blocks: with
// end-of-band runs a scan costs a pass over every block of its components in a few
// bytes. The scripts real encoders write (libjpeg's jpeg_simple_progression, which is
// Pillow's too: 4.7 to 6 times) read to their baseline twin's pixels. A grey bomb of one
// first AC scan and refinement scans reads up to the bound and is refused past it, well
// under the 500-scan cap, before the scan that passes the bound is decoded: with that
// scan's data cut off it fails for the bound, not for the missing data.
TEST(ReadJpeg, ScanWorkIsBoundedByTheImageBlocks) {
  const std::string past_bound = "not a readable JPEG image: its scans visit more than 32 times its blocks";
  struct Case {
    std::string name;
    Bytes file;
    Bytes pixels;       // what it reads to, when it reads
    std::string error;  // else the message, after the name
  };
  std::vector<Case> cases;
  const struct {
    const char* name;
    int components;
    int luma_h, luma_v;
  } encoders[] = {{"colour 4:2:0", 3, 2, 2}, {"colour 4:2:2", 3, 2, 1}, {"colour 4:4:4", 3, 1, 1}, {"grey", 1, 1, 1}};
  for (const auto& e : encoders) {
    fixtures::JpegSpec s;
    s.width = 40, s.height = 30, s.components = e.components, s.luma_h = e.luma_h, s.luma_v = e.luma_v;
    s.in_space = e.components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    s.pixels = fixtures::test_rgb(40, 30);
    if (e.components == 1) s.pixels.resize(40 * 30);  // any bytes make a grey image
    const auto baseline = decode_frame("twin.jpg", Format::Jpeg, fixtures::make_jpeg(s));
    ASSERT_TRUE(baseline.has_value()) << baseline.error().message();
    s.progressive = true;
    cases.push_back({e.name, fixtures::make_jpeg(s), baseline->rgb, ""});
  }
  const Bytes grey(64 * 64 * 3, 128);
  cases.push_back({"bomb of 32 scans: 32 times", fixtures::jpeg_scan_bomb(64, 64, 31), grey, ""});
  cases.push_back({"bomb of 33 scans", fixtures::jpeg_scan_bomb(64, 64, 32), {}, past_bound});
  cases.push_back({"bomb of 500 scans", fixtures::jpeg_scan_bomb(64, 64, 499), {}, past_bound});
  cases.push_back({"bomb of 32 scans, the last cut",
                   cut_after_last_scan_header(fixtures::jpeg_scan_bomb(64, 64, 31)),
                   {},
                   "not a readable JPEG image: Premature end of JPEG file"});
  cases.push_back({"bomb of 33 scans, the last cut",
                   cut_after_last_scan_header(fixtures::jpeg_scan_bomb(64, 64, 32)),
                   {},
                   past_bound});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = decode_frame("scans.jpg", Format::Jpeg, c.file);
    if (c.error.empty()) {
      EXPECT_TRUE(f.has_value()) << f.error().message();
      if (f) {
        EXPECT_EQ(f->rgb, c.pixels);
      }
    } else {
      EXPECT_FALSE(f.has_value());
      if (!f) {
        EXPECT_EQ(f.error().message(), "scans.jpg: " + c.error);
      }
    }
  }
}

// The budget counts the RGB8 frame (gray too becomes one) and, for a file not decoded
// in one pass, libjpeg's whole-image coefficient buffers (128 bytes per 8 x 8 block of
// each component); what is left is libjpeg's own limit, and libjpeg running past it is
// reported in the budget's words too. Sizes are patched into a small file, so a size
// within the budget fails only for its missing data.
TEST(ReadJpeg, BudgetCountsTheFrameAndWholeImageBuffers) {
  const struct {
    const char* name;
    int components;
    bool progressive;
    bool subsampled;
    std::uint16_t width, height;
    bool over;
  } cases[] = {
      {"colour 20000 x 10000 (600 MB)", 3, false, true, 20000, 10000, true},
      {"colour 65500 x 65500", 3, false, true, 65500, 65500, true},
      {"gray 20000 x 10000", 1, false, true, 20000, 10000, true},
      {"gray 15000 x 10000", 1, false, true, 15000, 10000, false},
      // 189 MB of frame and 378 MB of coefficients (once "Backing store not supported").
      {"progressive 4:4:4 9000 x 7000", 3, true, false, 9000, 7000, true},
      {"baseline 4:4:4 9000 x 7000", 3, false, false, 9000, 7000, false},
      {"progressive 4:2:0 9000 x 7000", 3, true, true, 9000, 7000, false},
      // Frame and coefficients 320 bytes short of the budget: libjpeg's own buffers do not fit.
      {"progressive 4:4:4 7992 x 7464", 3, true, false, 7992, 7464, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::JpegSpec s;
    s.width = 16, s.height = 16, s.progressive = c.progressive, s.subsampled = c.subsampled;
    s.components = c.components;
    s.in_space = c.components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    s.pixels = c.components == 1 ? Bytes(256, 90) : fixtures::test_rgb(16, 16);
    Bytes jpg = fixtures::make_jpeg(s);
    fixtures::patch_jpeg_size(jpg, c.width, c.height);
    auto f = decode_frame("big.jpg", Format::Jpeg, jpg);
    ASSERT_FALSE(f.has_value());
    ASSERT_TRUE(f.error().is<FrameError::Decode>());
    EXPECT_EQ(f.error().message() == "big.jpg: not a readable JPEG image: Memory limit exceeded", c.over)
        << f.error().message();
  }
}

}  // namespace
}  // namespace tvx
