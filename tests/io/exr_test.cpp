#include "io/exr.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "io/exr_fixtures.h"
#include "io/exr_sinks.h"

namespace tvx {
namespace {

namespace fs = std::filesystem;
using fixtures::ExrPart;
using fixtures::ExrPlane;
using fixtures::patch_attribute;
using fixtures::rgb_part;
using fixtures::write_exr;

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// The value a reader hands over for a plane stored as `type`.
float stored(Imf::PixelType type, float v) {
  if (type == Imf::HALF) return static_cast<float>(half(v));
  return v;
}

// Reference bytes of a part's R, G, B planes under a transfer, from the values as
// stored, or as narrowed to 16 bits when `as_half`.
std::vector<std::uint8_t> expected_rgb(const ExrPart& p, Transfer transfer, bool as_half = false) {
  const ExrPlane* rgb[3] = {};
  for (const auto& plane : p.planes) {
    if (plane.name == "R") rgb[0] = &plane;
    if (plane.name == "G") rgb[1] = &plane;
    if (plane.name == "B") rgb[2] = &plane;
  }
  const std::size_t n = static_cast<std::size_t>(p.width) * p.height;
  std::vector<std::uint8_t> out(n * 3);
  for (std::size_t i = 0; i < n; ++i) {
    float s[3];
    for (int c = 0; c < 3; ++c) {
      s[c] = stored(rgb[c]->type, rgb[c]->values[i]);
      if (as_half) s[c] = stored(Imf::HALF, s[c]);
    }
    if (transfer == Transfer::Linear) {
      for (int c = 0; c < 3; ++c) out[i * 3 + c] = srgb8_code(s[c]);
    } else {
      const auto e = encode_rgb(transfer, s[0], s[1], s[2]);
      for (int c = 0; c < 3; ++c) out[i * 3 + c] = e[c];
    }
  }
  return out;
}

class ExrRead : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() /
           ("tvx-exr-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const std::string& name, const std::vector<ExrPart>& parts) {
    const fs::path path = dir_ / name;
    write_exr(path, parts);
    return path;
  }
  fs::path write(const std::string& name, const ExrPart& part) { return write(name, std::vector<ExrPart>{part}); }

  Frame read_ok(const fs::path& path, bool legacy = false, InputColorSpace space = InputColorSpace::Auto) {
    auto frame = read_exr(path, legacy, space);
    EXPECT_TRUE(frame.has_value()) << (frame ? "" : frame.error().message());
    return frame ? std::move(*frame) : Frame{};
  }

  std::string read_error(const fs::path& path, bool legacy = false, InputColorSpace space = InputColorSpace::Auto) {
    auto frame = read_exr(path, legacy, space);
    if (frame) return "<read succeeded>";
    EXPECT_TRUE(frame.error().is<FrameError::Decode>()) << frame.error().debug();
    return frame.error().message();
  }

  std::string decode_message(const fs::path& path, const std::string& tail) {
    return path.string() + ": not a readable EXR image: " + tail;
  }

  fs::path dir_;
};

// Block layout, line order, compression and tiling change how the pixels are stored,
// never which bytes come out.
TEST_F(ExrRead, EveryStorageLayoutGivesTheSameBytes) {
  struct Layout {
    const char* name;
    ExrPart::Kind kind;
    Imf::Compression compression;
    Imf::LineOrder order;
    Imf::LevelMode levels;
  };
  const Layout layouts[] = {
      {"none", ExrPart::Scanline, Imf::NO_COMPRESSION, Imf::INCREASING_Y, Imf::ONE_LEVEL},
      {"zip", ExrPart::Scanline, Imf::ZIP_COMPRESSION, Imf::INCREASING_Y, Imf::ONE_LEVEL},
      {"piz", ExrPart::Scanline, Imf::PIZ_COMPRESSION, Imf::INCREASING_Y, Imf::ONE_LEVEL},
      {"rle", ExrPart::Scanline, Imf::RLE_COMPRESSION, Imf::INCREASING_Y, Imf::ONE_LEVEL},
      {"zip-bottom-up", ExrPart::Scanline, Imf::ZIP_COMPRESSION, Imf::DECREASING_Y, Imf::ONE_LEVEL},
      {"none-bottom-up", ExrPart::Scanline, Imf::NO_COMPRESSION, Imf::DECREASING_Y, Imf::ONE_LEVEL},
      {"tiled", ExrPart::Tiled, Imf::ZIP_COMPRESSION, Imf::INCREASING_Y, Imf::ONE_LEVEL},
      {"tiled-mipmap", ExrPart::Tiled, Imf::ZIP_COMPRESSION, Imf::INCREASING_Y, Imf::MIPMAP_LEVELS},
      {"tiled-ripmap", ExrPart::Tiled, Imf::NO_COMPRESSION, Imf::INCREASING_Y, Imf::RIPMAP_LEVELS},
  };
  // Taller than one band so that band edges are crossed, with blocks that do not
  // divide the height.
  for (const Imf::PixelType type : {Imf::HALF, Imf::FLOAT}) {
    for (const auto& layout : layouts) {
      ExrPart p = rgb_part(45, 601, type);
      p.kind = layout.kind;
      p.compression = layout.compression;
      p.order = layout.order;
      p.levels = layout.levels;
      p.tile = 13;
      const std::string name = std::string(layout.name) + (type == Imf::HALF ? "-half" : "-float") + ".exr";
      const Frame frame = read_ok(write(name, p));
      EXPECT_EQ(frame.width, 45u) << name;
      EXPECT_EQ(frame.height, 601u) << name;
      EXPECT_EQ(frame.rgb, expected_rgb(p, Transfer::Linear)) << name;
    }
  }
}

TEST_F(ExrRead, ColourSpaceChoosesTheTransfer) {
  const struct {
    InputColorSpace space;
    Transfer transfer;
  } cases[] = {{InputColorSpace::Auto, Transfer::Linear},
               {InputColorSpace::Linear, Transfer::Linear},
               {InputColorSpace::Srgb, Transfer::Srgb},
               {InputColorSpace::AcesCg, Transfer::AcesCg}};
  for (const Imf::PixelType type : {Imf::HALF, Imf::FLOAT}) {
    const ExrPart p = rgb_part(31, 17, type);
    const fs::path path = write(type == Imf::HALF ? "half.exr" : "float.exr", p);
    for (const auto& c : cases) {
      EXPECT_EQ(exr_transfer(false, c.space), c.transfer);
      EXPECT_EQ(exr_transfer(true, c.space), Transfer::LegacyMinMax);
      EXPECT_EQ(read_ok(path, false, c.space).rgb, expected_rgb(p, c.transfer))
          << name_of(c.space) << (type == Imf::HALF ? " half" : " float");
    }
  }
}

TEST_F(ExrRead, MixedAndIntegerChannelsAreConvertedByValue) {
  // A first part mixing HALF and FLOAT colour channels takes the float path.
  ExrPart mixed = rgb_part(20, 9, Imf::FLOAT);
  mixed.planes[1].type = Imf::HALF;
  EXPECT_EQ(read_ok(write("mixed.exr", mixed)).rgb, expected_rgb(mixed, Transfer::Linear));

  // Unsigned integers become the nearest float: 1 is full scale under Linear.
  ExrPart uints;
  uints.width = 3;
  uints.height = 1;
  for (const char* name : {"R", "G", "B"}) uints.planes.push_back({name, Imf::UINT, {0.0f, 1.0f, 2.0f}});
  const Frame frame = read_ok(write("uint.exr", uints));
  EXPECT_EQ(frame.rgb, (std::vector<std::uint8_t>{0, 0, 0, 255, 255, 255, 255, 255, 255}));
}

TEST_F(ExrRead, SpecialSamplesUnderEachTransfer) {
  ExrPart p;
  p.width = 4;
  p.height = 1;
  const std::vector<float> values = {kNaN, kInf, -kInf, 0.5f};
  for (const char* name : {"R", "G", "B"}) p.planes.push_back({name, Imf::FLOAT, values});
  const fs::path path = write("special.exr", p);
  EXPECT_EQ(read_ok(path, false, InputColorSpace::Linear).rgb,
            (std::vector<std::uint8_t>{0, 0, 0, 255, 255, 255, 0, 0, 0, 188, 188, 188}));
  EXPECT_EQ(read_ok(path, false, InputColorSpace::Srgb).rgb,
            (std::vector<std::uint8_t>{0, 0, 0, 255, 255, 255, 0, 0, 0, 128, 128, 128}));
}

TEST_F(ExrRead, AlphaNeverChangesTheBytes) {
  for (const Imf::PixelType type : {Imf::HALF, Imf::FLOAT}) {
    const ExrPart without = rgb_part(23, 11, type);
    ExrPart with = rgb_part(23, 11, type, /*alpha=*/true);
    ExrPart other_alpha = with;
    for (float& a : other_alpha.planes[3].values) a = 0.0f;
    for (const InputColorSpace space : {InputColorSpace::Linear, InputColorSpace::Srgb}) {
      const auto base = read_ok(write("rgb.exr", without), false, space).rgb;
      EXPECT_EQ(read_ok(write("rgba.exr", with), false, space).rgb, base);
      EXPECT_EQ(read_ok(write("rgba0.exr", other_alpha), false, space).rgb, base);
      EXPECT_EQ(read_ok(write("rgba-legacy.exr", with), true, space).rgb,
                read_ok(write("rgb-legacy.exr", without), true, space).rgb);
    }
  }
}

// The frame is exactly the data window; display window and offsets play no part.
TEST_F(ExrRead, DataWindowOffsetsLandAtTheOrigin) {
  const struct {
    int min_x, min_y, width, height;
  } windows[] = {{10, 20, 100, 50}, {-10, -10, 64, 40}, {1000000, -2000000, 7, 300}};
  for (const auto& w : windows) {
    ExrPart p = rgb_part(w.width, w.height, Imf::HALF);
    p.min_x = w.min_x;
    p.min_y = w.min_y;
    p.has_display = true;
    p.display = Imath::Box2i(Imath::V2i(0, 0), Imath::V2i(1919, 1079));
    // Values follow file coordinates, so the offset must be undone to match.
    for (int c = 0; c < 3; ++c) p.planes[c].values = fixtures::plane_of(w.width, w.height, c, w.min_x, w.min_y);
    for (const auto order : {Imf::INCREASING_Y, Imf::DECREASING_Y}) {
      p.order = order;
      const Frame frame = read_ok(write("offset.exr", p));
      EXPECT_EQ(frame.width, static_cast<std::uint32_t>(w.width));
      EXPECT_EQ(frame.height, static_cast<std::uint32_t>(w.height));
      EXPECT_EQ(frame.rgb, expected_rgb(p, Transfer::Linear)) << w.min_x << "," << w.min_y;
      ASSERT_GE(frame.rgb.size(), 3u);
      EXPECT_EQ(frame.rgb[0], srgb8_code(stored(Imf::HALF, fixtures::sample_value(w.min_x, w.min_y, 0))));
    }
  }
}

// A file without R, G and B in one flat part names the channels it has instead.
TEST_F(ExrRead, ChannelNamesMustMatchExactly) {
  const std::string needs = ", but a frame needs channels named R, G and B in one layer";
  const fs::path prefixed = write("prefixed.exr", rgb_part(8, 8, Imf::HALF, false, "beauty."));
  const std::string beauty = "invalid: the image has the channels \"beauty.B\", \"beauty.G\", \"beauty.R\"" + needs;
  EXPECT_EQ(read_error(prefixed), decode_message(prefixed, beauty));
  EXPECT_EQ(read_error(prefixed, true), decode_message(prefixed, beauty));

  ExrPart lower = rgb_part(8, 8, Imf::HALF);
  lower.planes[0].name = "r";
  const fs::path lower_path = write("lower.exr", lower);
  EXPECT_EQ(read_error(lower_path),
            decode_message(lower_path, "invalid: the image has the channels \"B\", \"G\", \"r\"" + needs));

  ExrPart luminance;
  luminance.width = 4;
  luminance.height = 4;
  luminance.planes.push_back({"Y", Imf::HALF, std::vector<float>(16, 0.5f)});
  luminance.planes.push_back({"A", Imf::HALF, std::vector<float>(16, 1.0f)});
  const fs::path y_path = write("luminance.exr", luminance);
  EXPECT_EQ(read_error(y_path), decode_message(y_path, "invalid: the image has the channels \"A\", \"Y\"" + needs));

  // R, G and B spread over two parts are no frame either; each name is listed once.
  ExrPart red = luminance;
  red.planes = {{"R", Imf::HALF, std::vector<float>(16, 0.5f)}, {"Y", Imf::HALF, std::vector<float>(16, 0.5f)}};
  ExrPart green_blue = luminance;
  green_blue.planes = {{"G", Imf::HALF, std::vector<float>(16, 0.5f)},
                       {"B", Imf::HALF, std::vector<float>(16, 0.5f)},
                       {"Y", Imf::HALF, std::vector<float>(16, 0.5f)}};
  const fs::path spread = write("spread.exr", {red, green_blue});
  EXPECT_EQ(read_error(spread),
            decode_message(spread, "invalid: the image has the channels \"R\", \"Y\", \"B\", \"G\"" + needs));

  // Only deep parts carry colour.
  ExrPart deep = rgb_part(8, 8, Imf::HALF);
  deep.kind = ExrPart::Deep;
  const fs::path deep_only = write("deep.exr", deep);
  EXPECT_EQ(read_error(deep_only), decode_message(deep_only, "invalid: the image has only deep layers" + needs));
}

// Names come from the file: many, long or hostile ones leave a short line of text.
TEST_F(ExrRead, ChannelNamesInTheMessageAreCutAndEscaped) {
  ExrPart many;
  many.width = 2;
  many.height = 2;
  for (int i = 0; i < 12; ++i)
    many.planes.push_back({std::string("c").append(std::to_string(i + 10)), Imf::FLOAT, std::vector<float>(4)});
  const fs::path many_path = write("many.exr", many);
  EXPECT_EQ(read_error(many_path),
            decode_message(many_path,
                           "invalid: the image has the channels \"c10\", \"c11\", \"c12\", \"c13\", \"c14\", \"c15\", "
                           "\"c16\", \"c17\" and 4 more, but a frame needs channels named R, G and B in one layer"));

  ExrPart odd;
  odd.width = 2;
  odd.height = 2;
  odd.planes.push_back({"\x1b]0;PWNED\x07.R", Imf::FLOAT, std::vector<float>(4)});
  odd.planes.push_back({std::string(40, 'x') + "\u00e9", Imf::FLOAT, std::vector<float>(4)});
  odd.planes.push_back({std::string(31, 'y') + "\u00e9", Imf::FLOAT, std::vector<float>(4)});
  const fs::path odd_path = write("odd.exr", odd);
  const std::string message = read_error(odd_path);
  EXPECT_EQ(message,
            decode_message(odd_path, "invalid: the image has the channels \"\\u{1b}]0;PWNED\\u{7}.R\", \"" +
                                         std::string(32, 'x') + "\"\u2026, \"" + std::string(31, 'y') +
                                         "\"\u2026, but a frame needs channels named R, G and B in one layer"));
  EXPECT_EQ(message.find_first_of("\x1b\x07"), std::string::npos);
}

TEST_F(ExrRead, MultiPartReadsTheFirstFlatRgbPart) {
  // The path is chosen from part 0 alone: a deep part 0 with HALF colour under Linear
  // sends the later FLOAT part through the 16-bit path, narrowed by the reader.
  ExrPart deep = rgb_part(6, 5, Imf::HALF);
  deep.kind = ExrPart::Deep;
  ExrPart depth;
  depth.width = 9;
  depth.height = 4;
  depth.planes.push_back({"Z", Imf::FLOAT, std::vector<float>(36, 1.0f)});
  ExrPart flat = rgb_part(33, 21, Imf::FLOAT);
  ExrPart later = rgb_part(5, 5, Imf::FLOAT);
  for (auto& plane : later.planes) std::fill(plane.values.begin(), plane.values.end(), 0.25f);

  const fs::path path = write("multi.exr", {deep, depth, flat, later});
  const Frame linear = read_ok(path, false, InputColorSpace::Linear);
  EXPECT_EQ(linear.width, 33u);
  EXPECT_EQ(linear.height, 21u);
  EXPECT_EQ(linear.rgb, expected_rgb(flat, Transfer::Linear, /*as_half=*/true));
  // Under another transfer the float path keeps full precision.
  EXPECT_EQ(read_ok(path, false, InputColorSpace::AcesCg).rgb, expected_rgb(flat, Transfer::AcesCg));

  // A FLOAT part 0 keeps the float path for everything.
  const fs::path flat_first = write("flat-first.exr", {depth, flat});
  EXPECT_EQ(read_ok(flat_first).rgb, expected_rgb(flat, Transfer::Linear));
}

TEST_F(ExrRead, TruncatedFilesReportMissingBytes) {
  ExrPart tiled = rgb_part(40, 30, Imf::FLOAT);
  tiled.kind = ExrPart::Tiled;
  tiled.compression = Imf::PIZ_COMPRESSION;
  ExrPart deep = rgb_part(8, 8, Imf::HALF);
  deep.kind = ExrPart::Deep;
  const struct {
    const char* name;
    std::vector<ExrPart> parts;
  } files[] = {{"scanline", {rgb_part(64, 64, Imf::HALF)}},
               {"tiled", {tiled}},
               {"multipart", {deep, rgb_part(16, 16, Imf::FLOAT)}}};
  const std::string missing = "invalid: reference to missing bytes";
  for (const auto& file : files) {
    const std::vector<char> bytes = fixtures::file_bytes(write(std::string(file.name) + ".exr", file.parts));
    // Cuts through the magic number, the version, the headers, the offset tables and
    // the pixels, ending one byte short.
    std::vector<std::size_t> cuts = {0, 3, 6, bytes.size() - 1};
    for (std::size_t keep = 7; keep < bytes.size(); keep += 89) cuts.push_back(keep);
    for (const std::size_t keep : cuts) {
      const fs::path cut = dir_ / ("cut.exr");
      fixtures::write_bytes(cut, std::vector<char>(bytes.begin(), bytes.begin() + static_cast<long>(keep)));
      EXPECT_EQ(read_error(cut), decode_message(cut, missing)) << file.name << " " << keep;
      EXPECT_EQ(read_error(cut, true), decode_message(cut, missing)) << file.name << " " << keep;
    }
  }
}

TEST_F(ExrRead, ForeignFilesAndVersions) {
  const fs::path png = dir_ / "actually-png.exr";
  fixtures::write_bytes(png, {'\x89', 'P', 'N', 'G', '\r', '\n', '\x1a', '\n', 0, 0, 0, 13});
  EXPECT_EQ(read_error(png), decode_message(png, "invalid: file identifier missing"));

  std::vector<char> bytes = fixtures::file_bytes(write("v2.exr", rgb_part(4, 4, Imf::HALF)));
  bytes[4] = 3;
  const fs::path v3 = dir_ / "v3.exr";
  fixtures::write_bytes(v3, bytes);
  EXPECT_EQ(read_error(v3), decode_message(v3, "not supported: file versions other than 2.0 are not supported"));
}

TEST_F(ExrRead, FileSystemFailures) {
  const fs::path missing = dir_ / "missing.exr";
  auto frame = read_exr(missing, false, InputColorSpace::Auto);
  ASSERT_FALSE(frame);
  ASSERT_TRUE(frame.error().is<FrameError::Io>());
  EXPECT_EQ(frame.error().as<FrameError::Io>().path, missing);
  const std::string message = frame.error().message();
  EXPECT_EQ(message.substr(message.size() - 12), "(os error 2)") << message;

  // Only a regular file is read: anything else fails as the file's Io error, before the
  // reader sees it (FIFOs and devices: ReadFrame.FifosAndDevicesAreRefusedWithoutBlocking).
  const fs::path folder = dir_ / "folder.exr";
  fs::create_directory(folder);
  frame = read_exr(folder, false, InputColorSpace::Auto);
  ASSERT_FALSE(frame);
  ASSERT_TRUE(frame.error().is<FrameError::Io>());
  EXPECT_EQ(frame.error().message(), folder.string() + ": Is a directory (os error 21)");
}

// A header may claim any size; the decoded layout is held to the budget before
// anything is allocated for it.
TEST_F(ExrRead, HostileDataWindowIsRefusedBeforeAllocating) {
  const std::string over = "Memory limit exceeded";
  const fs::path wide = write("wide.exr", rgb_part(4, 8, Imf::HALF));
  fixtures::patch_data_window(wide, 0, 0, 100'000'000, 7);  // 100,000,001 x 8 pixels
  for (const bool legacy : {false, true}) {
    EXPECT_EQ(read_error(wide, legacy), decode_message(wide, over)) << legacy;
  }

  // One row over the budget in RGB8 (178,956,971 x 1 x 3 = 536,870,913 bytes).
  const fs::path row = write("row.exr", rgb_part(4, 1, Imf::FLOAT));
  fixtures::patch_data_window(row, 0, 0, 178'956'970, 0);
  EXPECT_EQ(read_error(row), decode_message(row, over));

  // Uncompressed pixels must be in the file: a wide claim within the budget is refused
  // before anything is allocated for it, not decoded from whatever the file holds.
  for (const Imf::PixelType type : {Imf::HALF, Imf::FLOAT}) {
    ExrPart p = rgb_part(4, 1, type);
    p.compression = Imf::NO_COMPRESSION;
    const fs::path flat = write("flat-wide.exr", p);
    fixtures::patch_data_window(flat, 0, 0, 99'999'999, 0);  // 100,000,000 x 1 pixels
    EXPECT_EQ(read_error(flat), decode_message(flat, "invalid: reference to missing bytes"));
  }

  // Within the budget as RGB8 but not as the legacy mode's floats.
  const fs::path legacy_only = write("legacy-only.exr", rgb_part(4, 8, Imf::FLOAT));
  fixtures::patch_data_window(legacy_only, 0, 0, 9'999'999, 7);  // 80 M pixels: 240 MB / 960 MB
  EXPECT_EQ(read_error(legacy_only, true), decode_message(legacy_only, over));
  // The legacy floats alone fit (480 MB), but not with the bytes stretched from them (120 MB).
  fixtures::patch_data_window(legacy_only, 0, 0, 39'999'999, 0);
  EXPECT_EQ(read_error(legacy_only, true), decode_message(legacy_only, over));
}

// Lengths and sizes in a header that the file cannot back: each of these small files
// once made the reader allocate (and the allocator clear) hundreds of MB or more before
// failing; they are refused from the header, with the error the read would end in.
TEST_F(ExrRead, HostileLengthsAreRefusedFromTheHeader) {
  const std::string missing = "invalid: reference to missing bytes";
  const std::string over = "Memory limit exceeded";
  const std::int32_t huge = 0x72000000;
  ExrPart tiled = rgb_part(4, 4, Imf::HALF);
  tiled.kind = ExrPart::Tiled;
  tiled.tile = 4;
  ExrPart dwab = rgb_part(4, 4, Imf::HALF);
  dwab.compression = Imf::DWAB_COMPRESSION;
  const struct {
    const char* name;
    ExrPart part;
    std::function<void(std::vector<char>&)> patch;
    std::string expected;
  } cases[] = {
      {"string-size", rgb_part(4, 4, Imf::HALF), [&](auto& b) { patch_attribute(b, "name", "string", 0, &huge, 4); },
       missing},
      // An attribute type OpenEXR does not know is read as raw bytes of the given size.
      {"unknown-type-size", rgb_part(4, 4, Imf::HALF),
       [&](auto& b) {
         patch_attribute(b, "name", "string", 0, &huge, 4);
         patch_attribute(b, "name", "string", -7, "strinq", 6);
       },
       missing},
      {"tile-16384", tiled,
       [](auto& b) {
         const std::uint32_t size[2] = {16384, 16384};
         patch_attribute(b, "tiles", "tiledesc", 4, size, sizeof size);
       },
       over},
      // 160 MB per tile, allocated once per tile in flight, for a 4 x 4 window.
      {"tile-wide", tiled,
       [](auto& b) {
         const std::uint32_t size[2] = {6'646'889, 4};
         patch_attribute(b, "tiles", "tiledesc", 4, size, sizeof size);
       },
       over},
      // 30,000,000 x 1 half pixels fit the budget (also as the legacy mode's floats) but
      // cannot come out of a few hundred compressed bytes.
      {"zip-wide", rgb_part(4, 4, Imf::HALF),
       [](auto& b) {
         const std::int32_t box[4] = {0, 0, 29'999'999, 0};
         patch_attribute(b, "dataWindow", "box2i", 4, box, sizeof box);
       },
       missing},
      // One block of 256 lines of a 10,000,000-pixel-wide window is over the budget.
      {"dwab-wide", dwab,
       [](auto& b) {
         const std::int32_t box[4] = {0, 0, 9'999'999, 0};
         patch_attribute(b, "dataWindow", "box2i", 4, box, sizeof box);
       },
       over},
      // One such block of a 300,000-pixel-wide window (460 MB) fits, but not as OpenEXR holds
      // it: the stored bytes and the decompressor's buffers.
      {"dwab-300k", dwab,
       [](auto& b) {
         const std::int32_t box[4] = {0, 0, 299'999, 0};
         patch_attribute(b, "dataWindow", "box2i", 4, box, sizeof box);
       },
       over},
  };
  for (const auto& c : cases) {
    std::vector<char> bytes = fixtures::file_bytes(write(std::string(c.name) + ".exr", c.part));
    c.patch(bytes);
    const fs::path path = dir_ / (std::string(c.name) + "-patched.exr");
    fixtures::write_bytes(path, bytes);
    for (const bool legacy : {false, true}) {
      EXPECT_EQ(read_error(path, legacy), decode_message(path, c.expected)) << c.name << " " << legacy;
    }
  }
}

// A tile description counts only on a tiled part: OpenEXR reads a scanline part by its
// lines whatever description it carries, so the frame is the one without it. A zero
// size once divided by zero; a huge one was refused as over the budget.
TEST_F(ExrRead, AStrayTileDescriptionOnAScanlinePartChangesNothing) {
  const struct {
    const char* name;
    std::uint32_t x_size, y_size;
    int mode;  // level mode, rounding mode in the high nibble
  } tilings[] = {
      {"zero-wide", 0, 64, Imf::ONE_LEVEL},
      {"zero-high", 64, 0, Imf::MIPMAP_LEVELS},
      {"zero", 0, 0, Imf::RIPMAP_LEVELS},
      {"zero-round-up", 0, 0, Imf::MIPMAP_LEVELS | Imf::ROUND_UP << 4},
      {"absurd", 0xffffffff, 0xffffffff, Imf::ONE_LEVEL},
      {"huge", 16384, 16384, Imf::RIPMAP_LEVELS},
      {"unknown-mode", 0, 4, 0xff},
  };
  for (const Imf::Compression compression : {Imf::ZIP_COMPRESSION, Imf::NO_COMPRESSION}) {
    ExrPart plain = rgb_part(9, 40, Imf::HALF);
    plain.compression = compression;
    ExrPart stray = plain;
    stray.stray_tiles = true;
    stray.tile = 4;
    const fs::path reference = write("plain.exr", plain);
    const std::vector<char> stray_bytes = fixtures::file_bytes(write("stray.exr", stray));
    for (const auto& t : tilings) {
      // Without its type attribute the part is known as scanline by the version field
      // alone, as in the file a fuzzer found.
      for (const bool typed : {true, false}) {
        std::vector<char> bytes = stray_bytes;
        const std::uint32_t size[2] = {t.x_size, t.y_size};
        const auto mode = static_cast<std::uint8_t>(t.mode);
        patch_attribute(bytes, "tiles", "tiledesc", 4, size, sizeof size);
        patch_attribute(bytes, "tiles", "tiledesc", 12, &mode, 1);
        if (!typed) patch_attribute(bytes, "type", "string", -12, "typo", 4);
        const fs::path path = dir_ / "patched.exr";
        fixtures::write_bytes(path, bytes);
        for (const bool legacy : {false, true}) {
          SCOPED_TRACE(std::string(t.name) + (typed ? " typed" : " untyped") + (legacy ? " legacy" : "") +
                       " compression " + std::to_string(compression));
          EXPECT_EQ(read_ok(path, legacy).rgb, read_ok(reference, legacy).rgb);
        }
      }
    }
  }
}

// A tiled part cannot be read in tiles of no pixels, in any level mode: OpenEXR refuses
// it as it opens the file, and the message is its own.
TEST_F(ExrRead, ATiledPartWithAZeroTileSizeIsRefused) {
  for (const Imf::LevelMode levels : {Imf::ONE_LEVEL, Imf::MIPMAP_LEVELS, Imf::RIPMAP_LEVELS}) {
    ExrPart tiled = rgb_part(8, 8, Imf::HALF);
    tiled.kind = ExrPart::Tiled;
    tiled.tile = 4;
    tiled.levels = levels;
    const std::vector<char> tiled_bytes = fixtures::file_bytes(write("tiled.exr", tiled));
    for (const auto& size : {std::array<std::uint32_t, 2>{0, 4}, {4, 0}, {0, 0}}) {
      std::vector<char> bytes = tiled_bytes;
      patch_attribute(bytes, "tiles", "tiledesc", 4, size.data(), sizeof size);
      const fs::path path = dir_ / "zero.exr";
      fixtures::write_bytes(path, bytes);
      for (const bool legacy : {false, true}) {
        EXPECT_EQ(read_error(path, legacy), decode_message(path, "invalid: Invalid tile size in image header."))
            << levels << " " << size[0] << "x" << size[1] << " " << legacy;
      }
    }
  }
}

// Every input a fuzz run found a fault with is kept beside the fuzz targets, with the
// target's leading mode byte; in this build too each gives a frame or an error.
TEST_F(ExrRead, EveryKeptFuzzInputReadsOrFails) {
  const fs::path kept = fs::path(TVX_SOURCE_DIR) / "fuzz" / "corpus" / "exr";
  int replayed = 0;
  for (const auto& entry : fs::directory_iterator(kept)) {
    std::vector<char> bytes = fixtures::file_bytes(entry.path());
    if (bytes.empty()) continue;
    const auto mode = static_cast<std::uint8_t>(bytes[0]);
    const fs::path path = dir_ / "kept.exr";
    fixtures::write_bytes(path, std::vector<char>(bytes.begin() + 1, bytes.end()));
    auto frame = read_exr(path, (mode & 4) != 0, static_cast<InputColorSpace>(mode % 4));
    if (frame) {
      EXPECT_EQ(frame->rgb.size(), std::size_t{frame->width} * frame->height * 3) << entry.path();
    } else {
      EXPECT_FALSE(frame.error().message().empty()) << entry.path();
    }
    ++replayed;
  }
  EXPECT_GT(replayed, 0);
}

// What OpenEXR allocates from the header alone besides the blocks, and where it reads
// from the chunk offsets, is held to the budget and the file as the rest is.
TEST_F(ExrRead, OpenExrsTablesAndOffsetsAreHeldToTheFile) {
  // Per line and per block tables of a scanline part 30,000,000 lines tall, 1 pixel
  // wide (482 MB with its offsets; its frame is 90 MB): DWAB gives no bound from the
  // file's size, so the file need hold only the chunk offsets.
  {
    ExrPart dwab = rgb_part(1, 1, Imf::HALF);
    dwab.compression = Imf::DWAB_COMPRESSION;
    std::vector<char> bytes = fixtures::file_bytes(write("tall.exr", dwab));
    const std::int32_t box[4] = {0, 0, 0, 29'999'999};
    patch_attribute(bytes, "dataWindow", "box2i", 4, box, sizeof box);
    const std::string last = std::string("type\0string\0\x0d\0\0\0scanlineimage\0", 30);
    const auto end = std::search(bytes.begin(), bytes.end(), last.begin(), last.end()) + std::ssize(last);
    bytes.erase(end, bytes.end());
    // Every offset names one chunk past a stretch as long as the table.
    const std::uint64_t blocks = 30'000'000 / 256 + 1;
    const std::uint64_t chunk_at = bytes.size() + 2 * 8 * blocks;
    for (std::uint64_t i = 0; i < blocks; ++i) {
      const char* at = reinterpret_cast<const char*>(&chunk_at);
      bytes.insert(bytes.end(), at, at + 8);
    }
    bytes.resize(chunk_at + 16, '\0');
    bytes[chunk_at + 4] = 8;  // line 0, 8 bytes of data
    const fs::path path = dir_ / "tall-patched.exr";
    fixtures::write_bytes(path, bytes);
    EXPECT_EQ(read_error(path), decode_message(path, "Memory limit exceeded"));
  }
  // A row of 100 tiles 1 wide and 1,000,000 tall, over a window 1 line tall: the file is
  // whole, but the row of tiles OpenEXR caches is 600 MB.
  {
    ExrPart tiled = rgb_part(100, 1, Imf::HALF);
    tiled.kind = ExrPart::Tiled;
    tiled.tile = 1;
    std::vector<char> bytes = fixtures::file_bytes(write("tall-tiles.exr", tiled));
    const std::uint32_t size[2] = {1, 1'000'000};
    patch_attribute(bytes, "tiles", "tiledesc", 4, size, sizeof size);
    const fs::path path = dir_ / "tall-tiles-patched.exr";
    fixtures::write_bytes(path, bytes);
    EXPECT_EQ(read_error(path), decode_message(path, "Memory limit exceeded"));
  }
  // A chunk offset no file reaches is bytes the file lacks, not an error of the system.
  for (const std::uint64_t offset : {0x7fffffffffffff00ull, 0x8000000000000000ull, 0xffffffffffffff00ull}) {
    ExrPart raw = rgb_part(4, 1, Imf::HALF);
    raw.compression = Imf::NO_COMPRESSION;
    std::vector<char> bytes = fixtures::file_bytes(write("far.exr", raw));
    const std::size_t chunk = 8 + 4 * 3 * 2;  // line, size, the line's samples
    std::memcpy(&bytes[bytes.size() - chunk - 8], &offset, 8);
    const fs::path path = dir_ / "far-patched.exr";
    fixtures::write_bytes(path, bytes);
    EXPECT_EQ(read_error(path), decode_message(path, "invalid: reference to missing bytes")) << offset;
  }
}

// One tile covering a whole large image is ordinary, however large the tile.
TEST_F(ExrRead, ASingleTileAsLargeAsTheImageReads) {
  ExrPart p = rgb_part(2400, 2400, Imf::HALF);  // 34.6 MB per tile: above a share of the budget
  p.kind = ExrPart::Tiled;
  p.tile = 2400;
  auto frame = read_exr(write("one-tile.exr", p), false, InputColorSpace::Linear);
  ASSERT_TRUE(frame) << frame.error().message();
  EXPECT_EQ(frame->width, 2400u);
  EXPECT_EQ(frame->height, 2400u);
}

TEST_F(ExrRead, LegacyStretchIgnoresTheColourSpace) {
  const ExrPart p = rgb_part(19, 13, Imf::FLOAT);
  const fs::path path = write("legacy.exr", p);
  const Frame base = read_ok(path, true, InputColorSpace::Auto);
  std::vector<float> raw;
  for (std::size_t i = 0; i < p.planes[0].values.size(); ++i)
    for (int c = 0; c < 3; ++c) raw.push_back(p.planes[c].values[i]);
  EXPECT_EQ(base.rgb, legacy_min_max_stretch(raw));
  for (const auto space : {InputColorSpace::Srgb, InputColorSpace::Linear, InputColorSpace::AcesCg}) {
    EXPECT_EQ(read_ok(path, true, space).rgb, base.rgb) << name_of(space);
  }

  // The range spans R, G and B together.
  ExrPart red;
  red.width = 2;
  red.height = 2;
  red.planes = {{"R", Imf::HALF, std::vector<float>(4, 1.0f)},
                {"G", Imf::HALF, std::vector<float>(4, 0.0f)},
                {"B", Imf::HALF, std::vector<float>(4, 0.0f)}};
  EXPECT_EQ(read_ok(write("red.exr", red), true).rgb,
            (std::vector<std::uint8_t>{255, 0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0}));
}

TEST_F(ExrRead, FileBytesIsTheSizeOnDisk) {
  const fs::path path = write("size.exr", rgb_part(16, 16, Imf::HALF));
  // Trailing bytes the reader never consumes still count.
  std::vector<char> bytes = fixtures::file_bytes(path);
  bytes.resize(bytes.size() + 1000, '\0');
  fixtures::write_bytes(path, bytes);
  EXPECT_EQ(read_ok(path).file_bytes, fs::file_size(path));
}

TEST_F(ExrRead, ConcurrentReadsAgree) {
  const ExrPart p = rgb_part(97, 301, Imf::HALF);
  const fs::path path = write("shared.exr", p);
  const auto want = expected_rgb(p, Transfer::Linear);
  std::atomic<int> bad{0};
  std::vector<std::thread> lanes;
  for (int t = 0; t < 4; ++t) {
    lanes.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        auto frame = read_exr(path, false, InputColorSpace::Linear);
        if (!frame || frame->rgb != want) ++bad;
      }
    });
  }
  for (auto& t : lanes) t.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(LegacyMinMaxStretch, Cases) {
  using Bytes = std::vector<std::uint8_t>;
  const struct {
    std::vector<float> in;
    Bytes out;
  } cases[] = {
      {{0.0f, 0.5f, 1.0f}, {0, 127, 255}},  // truncation, no bias
      {{0.25f, 0.25f, 0.25f}, {0, 0, 0}},   // constant frame
      {{kNaN, kInf, -kInf}, {0, 0, 0}},     // no finite sample
      {{kNaN, 0.0f, 2.0f, kInf, -kInf, 1.0f}, {0, 0, 255, 255, 0, 127}},
      {{-3e38f, 3e38f, 0.0f}, {0, 0, 0}},  // range overflows
      {{1e-45f, 0.0f}, {255, 0}},          // subnormal range counts
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(legacy_min_max_stretch(c.in), c.out);
}

TEST(ExrDecodeError, MessageByKind) {
  const fs::path path = "/frames/f.exr";
  const struct {
    ExrReadError error;
    std::string message;
  } cases[] = {
      {{ExrReadError::Invalid, "reference to missing bytes", {}}, "invalid: reference to missing bytes"},
      {{ExrReadError::NotSupported, "deep", {}}, "not supported: deep"},
      {{ExrReadError::Io, {}, OsError::from_errno(5)}, OsError::from_errno(5).message()},
      {{ExrReadError::Cancelled, {}, {}}, "cancelled"},
      // The library's texts quote names from the file: one line of valid text, always.
      {{ExrReadError::Invalid, "channel \"R\x1b[31m\"\nhas type \xff", {}},
       "invalid: channel \"R\\u{1b}[31m\"\\nhas type \ufffd"},
  };
  for (const auto& c : cases) {
    const FrameError e = decode_error_from_exr(path, c.error);
    ASSERT_TRUE(e.is<FrameError::Decode>());
    EXPECT_EQ(e.as<FrameError::Decode>().format, "EXR");
    EXPECT_EQ(e.message(), "/frames/f.exr: not a readable EXR image: " + c.message);
  }
}

// A storage of w x h pixels whose every byte is `fill`, so that a store outside the
// band would show.
Rgb8Storage filled_storage(std::size_t w, std::size_t h, std::uint8_t fill) {
  return Rgb8Storage{std::vector<std::uint8_t>(w * h * 3, fill), w};
}

TEST(ExrSinks, BandsLandAtTheirRows) {
  Rgb8Storage rgb8 = filled_storage(3, 2, 7);
  const float row1[9] = {0, 0, 0, 0, 0, 0, 0.18f, kNaN, kInf};
  exr_rows_to_rgb8(rgb8, Transfer::Linear, 1, 1, row1);
  EXPECT_EQ(rgb8.pixels, (std::vector<std::uint8_t>{7, 7, 7, 7, 7, 7, 7, 7, 7, 0, 0, 0, 0, 0, 0, 118, 0, 255}));
  const float row0[9] = {0.5f, 2.0f, -1.0f, 0, 0, 0, 0, 0, 0};
  exr_rows_to_rgb8(rgb8, Transfer::Srgb, 0, 1, row0);
  EXPECT_EQ(rgb8.pixels, (std::vector<std::uint8_t>{128, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 118, 0, 255}));

  Rgb8Storage halves = filled_storage(2, 2, 7);
  const std::uint16_t half_row[6] = {0x0000, 0x0000, 0x0000, 0x3800, 0x3C00, 0x7E00};
  exr_half_rows_to_rgb8(halves, half_srgb8_table(), 1, 1, half_row);
  EXPECT_EQ(halves.pixels, (std::vector<std::uint8_t>{7, 7, 7, 7, 7, 7, 0, 0, 0, 188, 255, 0}));
}

// One pixel encoded on its own: what the row forms must give for every pixel of a band.
void store_pixel(Rgb8Storage& storage, Transfer transfer, std::size_t x, std::size_t y, const float* rgb) {
  const auto bytes = encode_rgb(transfer, rgb[0], rgb[1], rgb[2]);
  std::copy(bytes.begin(), bytes.end(),
            storage.pixels.begin() + static_cast<std::ptrdiff_t>((y * storage.width + x) * 3));
}

void store_half_pixel(Rgb8Storage& storage, std::size_t x, std::size_t y, const std::uint16_t* rgb) {
  for (std::size_t c = 0; c < 3; ++c) storage.pixels[(y * storage.width + x) * 3 + c] = half_srgb8_table()[rgb[c]];
}

TEST(ExrSinks, RowFormsMatchPixelByPixelEncoding) {
  const std::size_t w = 5, h = 4;
  std::vector<float> band;
  std::vector<std::uint16_t> half_band;
  for (std::size_t i = 0; i < w * 2 * 3; ++i) {
    const float v = fixtures::sample_value(static_cast<int>(i), 7, 1);
    band.push_back(v);
    half_band.push_back(half(v).bits());
  }
  for (const Transfer t : {Transfer::Srgb, Transfer::Linear, Transfer::AcesCg}) {
    Rgb8Storage rows = filled_storage(w, h, 0);
    Rgb8Storage pixels = filled_storage(w, h, 0);
    exr_rows_to_rgb8(rows, t, 1, 2, band.data());
    for (std::size_t y = 0; y < 2; ++y)
      for (std::size_t x = 0; x < w; ++x) store_pixel(pixels, t, x, y + 1, &band[(y * w + x) * 3]);
    EXPECT_EQ(rows.pixels, pixels.pixels);
  }
  Rgb8Storage rows = filled_storage(w, h, 0);
  Rgb8Storage pixels = filled_storage(w, h, 0);
  exr_half_rows_to_rgb8(rows, half_srgb8_table(), 2, 2, half_band.data());
  for (std::size_t y = 0; y < 2; ++y)
    for (std::size_t x = 0; x < w; ++x) store_half_pixel(pixels, x, y + 2, &half_band[(y * w + x) * 3]);
  EXPECT_EQ(rows.pixels, pixels.pixels);
}

TEST(ExrSinksDeathTest, OutOfRangeStoresStopTheProcess) {
  Rgb8Storage storage = filled_storage(2, 2, 0);
  const std::vector<float> band(2 * 2 * 3);
  EXPECT_DEATH(exr_rows_to_rgb8(storage, Transfer::Linear, 2, 1, band.data()), "index out of range");
  EXPECT_DEATH(exr_rows_to_rgb8(storage, Transfer::Linear, 1, 2, band.data()), "index out of range");
  const std::vector<std::uint16_t> half_band(2 * 2 * 3);
  EXPECT_DEATH(exr_half_rows_to_rgb8(storage, half_srgb8_table(), 1, 2, half_band.data()), "index out of range");
  EXPECT_DEATH(exr_rows_to_rgb8(storage, Transfer::LegacyMinMax, 0, 1, band.data()),
               "internal error: entered unreachable code: LegacyMinMax needs the whole frame");
}

}  // namespace
}  // namespace tvx
