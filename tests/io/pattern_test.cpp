/*
 * Tests Pattern, the parser for output file-name patterns that hold one frame-number slot written
 * as a percent sign, a zero-padded width and 'd'. Parsing splits a pattern into the text before
 * the slot, the width and the text after it; extension() and display() are derived from those
 * parts, and file_name() fills the slot with a frame number. Refused patterns come back as errors
 * whose message() and debug() texts are both checked word for word.
 */
#include "io/pattern.h"

#include <gtest/gtest.h>

#include <string>

namespace tvx {
namespace {

// One accepted pattern with what parsing must yield; extension is the text after the last dot of
// the suffix, and display is the pattern rewritten with an explicit zero before the width.
struct Parsed {
  const char* pattern;
  const char* prefix;
  std::size_t width;
  const char* suffix;
  const char* extension;
  const char* display;
};

TEST(PatternParse, AcceptedPatterns) {
  // Percent signs that do not start a digit run ending in 'd' stay literal, as "%%05d" giving
  // prefix "%" and flags like "%-5d" staying in the prefix; the widest width accepted is 65535.
  const Parsed cases[] = {
      {"46CA1E60D9_PNG_%05d.png", "46CA1E60D9_PNG_", 5, ".png", "png", "46CA1E60D9_PNG_%05d.png"},
      {"frame_%5d.png", "frame_", 5, ".png", "png", "frame_%05d.png"},
      {"frame_%05d.png", "frame_", 5, ".png", "png", "frame_%05d.png"},
      {"frame_%0d.png", "frame_", 0, ".png", "png", "frame_%00d.png"},
      {"%%05d.png", "%", 5, ".png", "png", "%%05d.png"},
      {"100%_%04d.png", "100%_", 4, ".png", "png", "100%_%04d.png"},
      {"%05d", "", 5, "", "", "%05d"},
      {"frame.v2_%04d", "frame.v2_", 4, "", "", "frame.v2_%04d"},
      {"shot_%04d.final.png", "shot_", 4, ".final.png", "png", "shot_%04d.final.png"},
      {"a%s_%x%-5d%+5d_%3d.exr", "a%s_%x%-5d%+5d_", 3, ".exr", "exr", "a%s_%x%-5d%+5d_%03d.exr"},
      {"x%12_%2d.jpg", "x%12_", 2, ".jpg", "jpg", "x%12_%02d.jpg"},
      {"%000000000000000000000000000007d.png", "", 7, ".png", "png", "%07d.png"},
      {"caf\xc3\xa9_%03d.png%", "caf\xc3\xa9_", 3, ".png%", "png%", "caf\xc3\xa9_%03d.png%"},
      {"f_%65535d.png", "f_", 65535, ".png", "png", "f_%065535d.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto p = Pattern::parse(c.pattern);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_EQ(p->prefix, c.prefix);
    EXPECT_EQ(p->width, c.width);
    EXPECT_EQ(p->suffix, c.suffix);
    EXPECT_EQ(p->extension(), c.extension);
    EXPECT_EQ(p->display(), c.display);
  }
  // "%5d" and "%05d" parse to equal patterns, since only the width is kept.
  EXPECT_EQ(*Pattern::parse("frame_%5d.png"), *Pattern::parse("frame_%05d.png"));
}

// The number is padded with zeros up to the width and written in full when longer: 12345 in "%03d"
// gives five digits, not three.
TEST(PatternFileName, FillsToWidthAndNeverCuts) {
  EXPECT_EQ(Pattern::parse("46CA1E60D9_PNG_%05d.png")->file_name(42), "46CA1E60D9_PNG_00042.png");
  EXPECT_EQ(Pattern::parse("frame_%0d.png")->file_name(42), "frame_42.png");
  EXPECT_EQ(Pattern::parse("frame_%0d.png")->file_name(0), "frame_0.png");
  EXPECT_EQ(Pattern::parse("f%03d")->file_name(12345), "f12345");
  EXPECT_EQ(Pattern::parse("f%03d")->file_name(4294967295u), "f4294967295");
  EXPECT_EQ(Pattern::parse("f%012d.exr")->file_name(7), "f000000000007.exr");
  // At width 65535 a one-digit number needs 65534 leading zeros.
  const std::string wide = Pattern::parse("%65535d")->file_name(9);
  EXPECT_EQ(wide.size(), 65535u);
  EXPECT_EQ(wide.back(), '9');
  EXPECT_EQ(wide.find_first_not_of('0'), 65534u);
}

// Each refused pattern with its message and, where debug is set, its debug text.
TEST(PatternParse, Errors) {
  struct Case {
    const char* pattern;
    const char* message;
    const char* debug;
  };
  // A "%d" without a width is NoWidth even when another slot has one; two slots with widths are
  // ManySlots, even when the second width is far too large. Quotes, backslashes and tabs in the
  // pattern are escaped in both texts.
  const Case cases[] = {
      {"frame_%d.png", "pattern \"frame_%d.png\" has a frame-number slot but no width, e.g. %d",
       "NoWidth { pattern: \"frame_%d.png\" }"},
      {"a_%05d_%d.png", "pattern \"a_%05d_%d.png\" has a frame-number slot but no width, e.g. %d", nullptr},
      {"a_%d_%05d.png", "pattern \"a_%d_%05d.png\" has a frame-number slot but no width, e.g. %d", nullptr},
      {"a_%05d_%03d.png", "pattern \"a_%05d_%03d.png\" has more than one frame-number slot",
       "ManySlots { pattern: \"a_%05d_%03d.png\" }"},
      {"a_%05d_%99999999999999999999999d.png",
       "pattern \"a_%05d_%99999999999999999999999d.png\" has more than one frame-number slot", nullptr},
      {"frame.png", "pattern \"frame.png\" has no frame-number slot; expected something like 46CA1E60D9_PNG_%05d.png",
       "NoSlot { pattern: \"frame.png\", example: \"46CA1E60D9_PNG_%05d.png\" }"},
      {"shot_%05", "pattern \"shot_%05\" has no frame-number slot; expected something like 46CA1E60D9_PNG_%05d.png",
       nullptr},
      {"shot_%s.png",
       "pattern \"shot_%s.png\" has no frame-number slot; expected something like 46CA1E60D9_PNG_%05d.png", nullptr},
      {"", "pattern \"\" has no frame-number slot; expected something like 46CA1E60D9_PNG_%05d.png", nullptr},
      {"C:\\frames\\\"q\"_%d\t.png",
       "pattern \"C:\\\\frames\\\\\\\"q\\\"_%d\\t.png\" has a frame-number slot but no width, e.g. %d",
       "NoWidth { pattern: \"C:\\\\frames\\\\\\\"q\\\"_%d\\t.png\" }"},
      {"dir\\%D.png",
       "pattern \"dir\\\\%D.png\" has no frame-number slot; expected something like "
       "46CA1E60D9_PNG_%05d.png",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto p = Pattern::parse(c.pattern);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().message(), c.message);
    // A null debug skips the check, so those cases test only the message.
    if (c.debug) {
      EXPECT_EQ(p.error().debug(), c.debug);
    }
  }
}

// The slot width feeds a fill count: anything a file name cannot be filled to, or a
// digit run beyond any machine integer, is refused while parsing, not when naming.
TEST(PatternParse, RefusesWidthsBeyondTheLimit) {
  // Widths above 65535 are refused, including 2^64 - 1 and 2^64, which sit just inside and just
  // past a 64-bit integer, and a 400-digit run.
  const std::string huge = "f_%" + std::string(400, '9') + "d.png";
  for (const std::string& pattern : {std::string("f_%65536d.png"), std::string("f_%18446744073709551616d.png"),
                                     std::string("f_%18446744073709551615d.png"), huge}) {
    SCOPED_TRACE(pattern);
    auto p = Pattern::parse(pattern);
    ASSERT_FALSE(p.has_value());
    ASSERT_TRUE(p.error().is<PatternError::WidthTooLarge>());
    EXPECT_EQ(p.error().message(), "pattern \"" + pattern + "\" has a frame-number width above 65535 digits");
    EXPECT_EQ(p.error().debug(), "WidthTooLarge { pattern: \"" + pattern + "\" }");
  }
  // Leading zeros do not count towards the width.
  EXPECT_EQ(Pattern::parse("f_%" + std::string(300, '0') + "65535d")->width, 65535u);
}

}  // namespace
}  // namespace tvx
