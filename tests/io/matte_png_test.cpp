#include "io/matte_png.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <latch>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/folder_names.h"
#include "common/regex_text.h"
#include "fixtures.h"
#include "io/matte_fixtures.h"
#include "io/read.h"

namespace tvx {
namespace {

using test::names_in;
using test::regex_escape;

using fixtures::Bytes;
using fixtures::TempDir;

// ---------------------------------------------------------------------------
// A straightforward encoder, byte by byte, to hold the fast one to the same output.

unsigned ref_score(std::uint8_t b) { return b < 128 ? b : 256u - b; }

int ref_paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

Bytes ref_filtered(std::uint32_t w, std::uint32_t h, const Bytes& px) {
  Bytes out;
  Bytes zero(w, 0);
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* cur = &px[std::size_t{y} * w];
    const std::uint8_t* up = y ? &px[std::size_t{y - 1} * w] : zero.data();
    std::uint64_t best = UINT64_MAX;
    Bytes best_row;
    int best_type = 0;
    for (int type : {2, 1, 3, 4}) {
      Bytes row(w);
      std::uint64_t score = 0;
      for (std::uint32_t x = 0; x < w; ++x) {
        const int a = x ? cur[x - 1] : 0, b = up[x], c = x ? up[x - 1] : 0;
        const int pred = type == 2 ? b : type == 1 ? a : type == 3 ? (a + b) / 2 : ref_paeth(a, b, c);
        row[x] = static_cast<std::uint8_t>(cur[x] - pred);
        score += ref_score(row[x]);
      }
      if (score <= best) {
        best = score;
        best_row = row;
        best_type = type;
      }
      if (score == 0) break;
    }
    out.push_back(static_cast<std::uint8_t>(best_type));
    out.insert(out.end(), best_row.begin(), best_row.end());
  }
  return out;
}

// Signature and IHDR chunk as PNG defines them for an 8-bit gray image.
Bytes ref_head(std::uint32_t w, std::uint32_t h) {
  Bytes out = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  Bytes ihdr(13, 0);
  fixtures::put_be32(&ihdr[0], w);
  fixtures::put_be32(&ihdr[4], h);
  ihdr[8] = 8;
  out.insert(out.end(), ihdr.begin(), ihdr.end());
  std::uint8_t crc[4];
  fixtures::put_be32(crc, static_cast<std::uint32_t>(crc32(0, &out[12], 17)));
  out.insert(out.end(), crc, crc + 4);
  return out;
}

const Bytes kIend = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};

// Chunk types in file order, and the concatenated IDAT data.
struct Chunks {
  std::vector<std::string> types;
  Bytes idat;
};

Chunks chunks_of(const Bytes& png) {
  Chunks c;
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::uint32_t len = fixtures::be32(&png[at]);
    c.types.emplace_back(reinterpret_cast<const char*>(&png[at + 4]), 4);
    if (c.types.back() == "IDAT") c.idat.insert(c.idat.end(), &png[at + 8], &png[at + 8] + len);
    at += 12 + len;
  }
  return c;
}

// Inflates what must be one whole zlib stream: zlib checks the Adler-32 at its end,
// and nothing may follow it.
Bytes inflate_all(const Bytes& z, std::size_t size) {
  Bytes out(size + 1);  // room for a byte too many
  uLongf n = out.size();
  uLong used = z.size();
  EXPECT_EQ(uncompress2(out.data(), &n, z.data(), &used), Z_OK);
  EXPECT_EQ(used, z.size()) << "bytes after the stream's end";
  out.resize(n);
  return out;
}

// libpng's reading of a PNG held in memory, as 8-bit gray samples.
Bytes libpng_gray(const Bytes& png, std::uint32_t w, std::uint32_t h) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
    ADD_FAILURE() << image.message;
    return {};
  }
  EXPECT_EQ(image.width, w);
  EXPECT_EQ(image.height, h);
  image.format = PNG_FORMAT_GRAY;
  Bytes out(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.data(), 0, nullptr)) ADD_FAILURE() << image.message;
  png_image_free(&image);
  return out;
}

Bytes filter_types(const Bytes& png, std::uint32_t w, std::uint32_t h) {
  const Bytes raw = inflate_all(chunks_of(png).idat, std::size_t{w + 1} * h);
  Bytes types;
  for (std::uint32_t y = 0; y < h; ++y) types.push_back(raw[std::size_t{y} * (w + 1)]);
  return types;
}

Bytes noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& v : b) v = static_cast<std::uint8_t>(rng());
  return b;
}

// The container's bytes and the rows inside the stream are exactly a straightforward
// encoder's; the compressed bytes are the writer's own.
TEST(EncodeMattePng, SameRowsAsStraightforwardEncoder) {
  struct Case {
    const char* name;
    std::uint32_t w, h;
    Bytes px;
  };
  std::vector<Case> cases = {
      {"realistic 1080p", 1920, 1080, fixtures::realistic_matte(1920, 1080)},
      {"realistic odd", 333, 217, fixtures::realistic_matte(333, 217)},
      {"soft odd", 1001, 700, fixtures::soft_matte(1001, 700)},
      {"grain odd", 1001, 700, fixtures::grainy_matte(1001, 700)},
      {"noise", 97, 41, noise(97 * 41, 1)},
      {"noise wide", 1000, 3, noise(3000, 2)},
      {"all zero", 64, 16, Bytes(64 * 16, 0)},
      {"all 128", 31, 9, Bytes(31 * 9, 128)},
      {"one pixel", 1, 1, {200}},
      {"column", 1, 50, noise(50, 3)},
      {"row", 17, 1, noise(17, 4)},
      {"sixteen", 16, 16, noise(256, 5)},
  };
  // Byte values where the Paeth and Average predictors are easy to get wrong.
  Bytes edges(48 * 6);
  for (std::size_t i = 0; i < edges.size(); ++i) {
    static const std::uint8_t kv[] = {0, 255, 1, 254, 127, 128, 129};
    edges[i] = kv[(i * 5 + i / 7) % 7];
  }
  cases.push_back({"extremes", 48, 6, edges});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = encode_matte_png(c.w, c.h, c.px);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(Bytes(got->begin(), got->begin() + 33), ref_head(c.w, c.h));
    EXPECT_EQ(Bytes(got->end() - 12, got->end()), kIend);
    const Chunks chunks = chunks_of(*got);
    EXPECT_EQ(chunks.types, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
    EXPECT_TRUE(inflate_all(chunks.idat, std::size_t{c.w + 1} * c.h) == ref_filtered(c.w, c.h, c.px));
  }
}

struct WriterCase {
  const char* name;
  std::uint32_t w, h;
  Bytes px;
};

// Soft and grainy mattes, flat ones, and shapes that cut rows and pieces oddly.
std::vector<WriterCase> writer_cases() {
  return {
      {"soft 1080p", 1920, 1080, fixtures::soft_matte(1920, 1080)},
      {"grain 1080p", 1920, 1080, fixtures::grainy_matte(1920, 1080)},
      {"grain odd width", 1001, 700, fixtures::grainy_matte(1001, 700, 20, 7)},
      {"noise", 777, 513, noise(777 * 513, 6)},
      {"all 0", 1024, 600, Bytes(1024 * 600, 0)},
      {"all 255", 1024, 600, Bytes(1024 * 600, 255)},
      {"tall column", 1, 300000, noise(300000, 7)},
      {"long row", 300000, 1, fixtures::grainy_matte(300000, 1)},
      {"few rows", 4097, 3, fixtures::grainy_matte(4097, 3)},
      {"tiny odd", 7, 3, noise(21, 8)},
      {"one pixel", 1, 1, {77}},
  };
}

// Mattes of every shape decode to their own pixels, and the file is the same on
// any number of threads: the rows are cut into pieces by size alone.
TEST(MattePngWriter, SameFileOnAnyThreadCountAndDecodesToItsPixels) {
  const std::vector<WriterCase> cases = writer_cases();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes first;
    for (unsigned threads = 1; threads <= 8; ++threads) {
      SCOPED_TRACE(threads);
      MattePngWriter writer(threads);
      EXPECT_GE(writer.threads(), 1u);
      EXPECT_LE(writer.threads(), threads);
      auto png = writer.encode(c.w, c.h, c.px);
      ASSERT_TRUE(png.has_value()) << png.error();
      if (threads == 1) {
        first = *png;
        EXPECT_TRUE(libpng_gray(first, c.w, c.h) == c.px);
        EXPECT_EQ(inflate_all(chunks_of(first).idat, std::size_t{c.w + 1} * c.h).size(), std::size_t{c.w + 1} * c.h);
      } else {
        ASSERT_TRUE(*png == first);
      }
    }
  }
}

// Pillow decodes with a PNG reader of its own, apart from libpng's: the writer's files
// must give their pixels there too.
TEST(MattePngWriter, FilesDecodeExactlyWithPillow) {
  if (std::system("/usr/bin/python3 -c 'import PIL' 2>/dev/null") != 0) GTEST_SKIP() << "no Pillow (python3-pil)";
  TempDir dir("pillow");
  MattePngWriter writer(4);
  for (const auto& c : writer_cases()) {
    auto png = writer.encode(c.w, c.h, c.px);
    ASSERT_TRUE(png.has_value()) << png.error();
    std::string name = c.name;
    std::replace(name.begin(), name.end(), ' ', '_');
    fixtures::write_file(dir / (name + ".png"), *png);
    fixtures::write_file(dir / (name + ".gray"), c.px);
  }
  const std::string command =
      std::string("/usr/bin/python3 '") + TVX_SOURCE_DIR + "/tests/io/pillow_decode.py' '" + dir.path().string() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0);
}

// A writer keeps its buffers between mattes: a big matte, then a small one, then a
// big one again, each decodes to its own pixels.
TEST(MattePngWriter, KeepsNothingOfTheMatteBefore) {
  MattePngWriter writer(3);
  const Bytes big = fixtures::grainy_matte(1200, 900), small = noise(50 * 4, 9),
              other = fixtures::soft_matte(1200, 900);
  EXPECT_TRUE(libpng_gray(*writer.encode(1200, 900, big), 1200, 900) == big);
  EXPECT_TRUE(libpng_gray(*writer.encode(50, 4, small), 50, 4) == small);
  EXPECT_TRUE(*writer.encode(1200, 900, other) == *encode_matte_png(1200, 900, other));
}

TEST(EncodeMattePng, FilterChoiceAndStreamHeader) {
  const auto zero = encode_matte_png(40, 5, Bytes(200, 0));
  EXPECT_EQ(filter_types(*zero, 40, 5), Bytes(5, 2));  // Up scores 0 and is taken at once
  // Paeth ties Sub at 128 on the first row, and the later filter wins.
  const auto grey = encode_matte_png(40, 5, Bytes(200, 128));
  EXPECT_EQ(filter_types(*grey, 40, 5), (Bytes{4, 2, 2, 2, 2}));
  const Bytes px = noise(300 * 20, 9);
  const auto noisy = encode_matte_png(300, 20, px);
  for (std::uint8_t t : filter_types(*noisy, 300, 20)) {
    EXPECT_GE(t, 1);
    EXPECT_LE(t, 4);
  }
  const Chunks c = chunks_of(*noisy);
  EXPECT_EQ(c.types, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
  EXPECT_EQ(c.idat[0], 0x78);
  EXPECT_EQ(c.idat[1], 0x01);
  EXPECT_EQ(encode_matte_png(0, 3, {}).error(), "Zero width not allowed");
  EXPECT_EQ(encode_matte_png(3, 0, {}).error(), "Zero height not allowed");
}

// ---------------------------------------------------------------------------
// write_matte_png: the file, the temporary name and the errors

namespace fs = std::filesystem;

// The temporary name this process gives `name` ("m" for m.png), as a pattern.
std::string temp_pattern(const std::string& name) {
  return name + R"(\.png\.)" + std::to_string(::getpid()) + "-[0-9a-f]{8}\\.part";
}

TEST(WriteMattePng, WritesAReadablePngThroughTheTemporaryName) {
  TempDir dir;
  const auto path = dir / "frame_00042.png";
  const Bytes px = fixtures::realistic_matte(1920, 1080);
  fixtures::write_file(path, Bytes(5000, 1));  // replaced
  auto size = write_matte_png(path, 1920, 1080, px);
  ASSERT_TRUE(size.has_value()) << size.error().message();
  const Bytes file = fixtures::read_file(path);
  EXPECT_EQ(*size, file.size());
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"frame_00042.png"});
  EXPECT_EQ(file, *encode_matte_png(1920, 1080, px));
  const Bytes ihdr(file.begin() + 16, file.begin() + 29);
  EXPECT_EQ(ihdr, (Bytes{0, 0, 7, 128, 0, 0, 4, 56, 8, 0, 0, 0, 0}));
  EXPECT_EQ(Bytes(file.end() - 12, file.end()), kIend);
  EXPECT_EQ(chunks_of(file).types, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));

  // Any decoder reads the samples back.
  const auto back = read_frame(path, false, InputColorSpace::Auto);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  ASSERT_EQ(back->rgb.size(), px.size() * 3);
  for (std::size_t i = 0; i < px.size(); ++i) ASSERT_EQ(back->rgb[i * 3], px[i]) << i;
}

TEST(WriteMattePng, TemporaryNameIsTheMattesOwnWithAFreshToken) {
  EXPECT_EQ(matte_temp_path("out/frame_00042.png", "7-0badf00d"), "out/frame_00042.png.7-0badf00d.part");
  EXPECT_EQ(matte_temp_path("out/frame", "7-0badf00d"), "out/frame.png.7-0badf00d.part");
  EXPECT_EQ(matte_temp_path("out/a.b.jpg", "7-0badf00d"), "out/a.b.png.7-0badf00d.part");
  // A legal final name too long for the usual shape: cut to the limit, same folder.
  const std::string long_name = std::string(236, 'w') + "01042.png";
  EXPECT_EQ(matte_temp_path("out/" + long_name, "4194304-0badf00d", 255),
            "out/" + long_name.substr(0, 233) + ".4194304-0badf00d.part");

  std::set<std::string> tokens;
  for (int i = 0; i < 100; ++i) {
    const std::string token = temp_name_token();
    EXPECT_TRUE(std::regex_match(token, std::regex(std::to_string(::getpid()) + "-[0-9a-f]{8}"))) << token;
    tokens.insert(token);
  }
  EXPECT_EQ(tokens.size(), 100u);
}

TEST(WriteMattePng, ErrorsLeaveNoTemporaryFile) {
  TempDir dir;
  // Wrong byte count: nothing touched.
  auto r = write_matte_png(dir / "m.png", 4, 2, Bytes(7));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), (dir / "m.png").string() + ": matte is 7 bytes, but 4x2 needs 8");
  EXPECT_TRUE(fs::is_empty(dir.path()));

  // Missing folder: the temporary file cannot be created.
  r = write_matte_png(dir / "nope" / "m.png", 2, 2, Bytes(4));
  ASSERT_TRUE(r.error().is<FrameError::Io>());
  const fs::path missing = r.error().as<FrameError::Io>().path;
  EXPECT_EQ(missing.parent_path(), dir / "nope");
  EXPECT_TRUE(std::regex_match(missing.filename().string(), std::regex(temp_pattern("m")))) << missing;
  EXPECT_EQ(r.error().as<FrameError::Io>().source.code, ENOENT);

  // Zero size is the encoder's refusal, after the temporary file exists; the file
  // goes again.
  r = write_matte_png(dir / "z.png", 0, 5, {});
  ASSERT_TRUE(r.error().is<FrameError::Decode>());
  EXPECT_TRUE(std::regex_match(r.error().message(), std::regex(regex_escape((dir / "").string()) + temp_pattern("z") +
                                                               ": not a readable PNG image: Zero width not allowed")))
      << r.error().message();
  EXPECT_TRUE(fs::is_empty(dir.path()));

  // Rename onto a non-empty folder fails: the error names the final path, and the
  // complete temporary file goes too.
  fs::create_directories(dir / "taken.png" / "inside");
  r = write_matte_png(dir / "taken.png", 8, 8, noise(64, 3));
  ASSERT_TRUE(r.error().is<FrameError::Io>());
  EXPECT_EQ(r.error().as<FrameError::Io>().path, dir / "taken.png");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"taken.png"});
  EXPECT_EQ(names_in(dir / "taken.png"), std::set<std::string>{"inside"});
}

// A write that the file system cuts short must not pass for success, nor for an
// unreadable image: here the file size limit stops the data part-way.
TEST(WriteMattePng, WriteFailureIsAnIoErrorAndLeavesNothing) {
  TempDir dir;
  const Bytes px = noise(200 * 200, 4);
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &old);
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  small.rlim_cur = 1000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = write_matte_png(dir / "big.png", 200, 200, px);
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &old, nullptr);
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(r.error().is<FrameError::Io>()) << r.error().message();
  EXPECT_TRUE(std::regex_match(r.error().message(), std::regex(regex_escape((dir / "").string()) + temp_pattern("big") +
                                                               regex_escape(": File too large (os error 27)"))))
      << r.error().message();
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// Whatever link stands at a name the writer might use, its target stays as it was:
// the temporary file is always a new file of the writer's own.
TEST(WriteMattePng, LinksAtItsNamesAreNeverWrittenThrough) {
  struct Case {
    const char* name;
    const char* link;  // in the output folder
    bool dangling;     // the link's target does not exist
  };
  const Case cases[] = {
      {"link to a file at the plain temporary name", "m.png.part", false},
      {"dangling link at the plain temporary name", "m.png.part", true},
      {"link to a file at the first name tried", "m.png.first.part", false},
      {"dangling link at the first name tried", "m.png.first.part", true},
      {"link to a file at the final name", "m.png", false},
      {"dangling link at the final name", "m.png", true},
  };
  const Bytes px = noise(64 * 48, 9);
  const Bytes png = *encode_matte_png(64, 48, px);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directories(dir / "out");
    const fs::path target = dir / (c.dangling ? "ghost" : "precious");
    const Bytes precious = {'k', 'e', 'e', 'p'};
    if (!c.dangling) fixtures::write_file(target, precious);
    fs::create_symlink(target, dir / "out" / c.link);

    const std::vector<std::string> tokens = {"first", "second"};
    std::size_t next = 0;
    MattePngWriter writer(1, [&] { return tokens[std::min(next++, tokens.size() - 1)]; });
    auto r = writer.write(dir / "out" / "m.png", 64, 48, px);
    ASSERT_TRUE(r.has_value()) << r.error().message();

    if (c.dangling) {
      EXPECT_FALSE(fs::exists(target));
    } else {
      EXPECT_EQ(fixtures::read_file(target), precious);
    }
    ASSERT_FALSE(fs::is_symlink(dir / "out" / "m.png"));
    EXPECT_EQ(fixtures::read_file(dir / "out" / "m.png"), png);
    std::set<std::string> want = {"m.png"};
    if (std::string(c.link) != "m.png") {
      want.insert(c.link);  // not the writer's to remove
      EXPECT_EQ(fs::read_symlink(dir / "out" / c.link), target);
    }
    EXPECT_EQ(names_in(dir / "out"), want);
  }

  // Every name it tries is taken: the write fails and still writes through none.
  TempDir dir;
  const fs::path target = dir / "precious";
  fixtures::write_file(target, Bytes{'k'});
  fs::create_symlink(target, dir / "m.png.same.part");
  MattePngWriter writer(1, [] { return std::string("same"); });
  auto r = writer.write(dir / "m.png", 64, 48, px);
  ASSERT_TRUE(r.error().is<FrameError::Io>());
  EXPECT_EQ(r.error().as<FrameError::Io>().path, dir / "m.png.same.part");
  EXPECT_EQ(r.error().as<FrameError::Io>().source.code, EEXIST);
  EXPECT_EQ(fixtures::read_file(target), Bytes{'k'});
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"m.png.same.part", "precious"}));
}

// Two writers of one matte name in one folder, as two runs into one output folder
// are: every write succeeds, and the name always ends up holding one whole file of
// one of them, never a mix, with no temporary file left.
TEST(WriteMattePng, WritersRacingOnOneNameLeaveOneWholeFile) {
  TempDir dir;
  const fs::path path = dir / "frame_01001.png";
  constexpr std::uint32_t kW = 600, kH = 400;
  const std::array<Bytes, 2> mattes = {noise(kW * kH, 11), noise(kW * kH, 12)};
  const std::array<Bytes, 2> files = {*encode_matte_png(kW, kH, mattes[0]), *encode_matte_png(kW, kH, mattes[1])};
  constexpr int kRounds = 40;

  std::latch start(2);
  std::array<std::vector<std::string>, 2> failures;
  std::array<std::vector<bool>, 2> whole;  // after each write, the final name held a whole file
  const auto writer = [&](int who) {
    MattePngWriter png(2);
    start.arrive_and_wait();
    for (int round = 0; round < kRounds; ++round) {
      auto r = png.write(path, kW, kH, mattes[who]);
      if (!r) failures[who].push_back(r.error().message());
      const Bytes now = fixtures::read_file(path);
      whole[who].push_back(now == files[0] || now == files[1]);
    }
  };
  std::thread a(writer, 0);
  std::thread b(writer, 1);
  a.join();
  b.join();

  for (int who = 0; who < 2; ++who) {
    EXPECT_EQ(failures[who], std::vector<std::string>{}) << "writer " << who;
    EXPECT_EQ(std::count(whole[who].begin(), whole[who].end(), false), 0) << "writer " << who;
  }
  const Bytes last = fixtures::read_file(path);
  EXPECT_TRUE(last == files[0] || last == files[1]);
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"frame_01001.png"});
  const auto back = read_frame(path, false, InputColorSpace::Auto);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  const Bytes& want = last == files[0] ? mattes[0] : mattes[1];
  for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(back->rgb[i * 3], want[i]) << i;
}

}  // namespace
}  // namespace tvx
