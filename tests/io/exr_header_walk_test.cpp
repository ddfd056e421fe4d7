/*
 * Tests prewalk_headers, which walks the EXR headers through a ReadAt callback and the file's
 * size. The helpers build raw header bytes: little-endian 32-bit fields, attributes laid out as
 * name, type, size and value, and the magic number with the version in front. walk() serves a
 * string through the callback and notes any read that goes backwards. The single test runs a table
 * of files. Each either passes, which leaves it to OpenEXR, or expects one error kind and detail,
 * and every walk must read only forward.
 */
#include "io/exr_header_walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

namespace tvx::exr {
namespace {

// Writes v as four little-endian bytes, so 0x01020304 gives "\x04\x03\x02\x01".
std::string u32(std::uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

// An attribute whose size field says `size`, whatever its value holds.
std::string attribute(const std::string& name, const std::string& type, std::uint32_t size, const std::string& value) {
  // The name and type each end in a NUL, and the size field comes between them and the value.
  return name + '\0' + type + '\0' + u32(size) + value;
}

std::string attribute(const std::string& name, const std::string& type, const std::string& value) {
  return attribute(name, type, static_cast<std::uint32_t>(value.size()), value);
}

// Magic number, version 2 with `flags` in its second byte, then `headers` as given.
std::string exr_file(const std::string& headers, char flags = 0) {
  // Byte 4 is the version and byte 5 takes flags; the two-part cases pass 0x10, which makes
  // headers after the first get walked.
  return std::string("\x76\x2f\x31\x01\x02", 5) + flags + std::string(2, '\0') + headers;
}

struct Walked {
  Result<void, ExrReadError> verdict;
  bool forward_only = true;  // each read started past the one before; none after one found no byte
};

Walked walk(const std::string& file) {
  Walked w;
  std::optional<std::uint64_t> last;
  bool ended = false;
  // Marks forward_only false if a read starts at or before the previous start, or follows a read
  // that got no byte.
  const ReadAt read_at = [&](std::uint64_t at, char* out, std::size_t n) -> std::size_t {
    if (ended || (last && at <= *last)) w.forward_only = false;
    last = at;
    // Serves at most the bytes left, so 10 bytes read at 8 for 4 give 2, and a read at or past the
    // end gives 0.
    const std::size_t got = at < file.size() ? std::min<std::size_t>(n, file.size() - at) : 0;
    if (got > 0) std::copy_n(file.data() + at, got, out);
    ended = got == 0;
    return got;
  };
  // The size lets the walk weigh each claimed length against what the file can hold.
  w.verdict = prewalk_headers(read_at, file.size());
  return w;
}

// What the walk decides from the headers alone: a length the file cannot back is
// refused before OpenEXR allocates for it; what the walk cannot follow is left to
// OpenEXR; and it never reads back.
TEST(ExrHeaderWalk, VerdictsFromTheHeadersAlone) {
  std::string channels;
  // Each channel is its name with a NUL, then a type field, a field of zeros, and x and y sampling
  // of 1.
  for (const char* c : {"B", "G", "R"}) channels += std::string(c) + '\0' + u32(1) + u32(0) + u32(1) + u32(1);
  // The NUL after the channels ends the chlist, and the final NUL ends the header.
  const std::string every_kind = attribute("channels", "chlist", channels + '\0') +
                                 attribute("dataWindow", "box2i", std::string(16, '\0')) +
                                 attribute("compression", "compression", std::string(1, '\0')) +
                                 attribute("preview", "preview", u32(2) + u32(1) + std::string(8, '\x40')) +
                                 attribute("names", "stringvector", u32(2) + "ab" + u32(3) + "cde") +
                                 attribute("weights", "floatvector", u32(0) + u32(0) + u32(0)) +
                                 attribute("manifest", "idmanifest", std::string(8, '\0')) +
                                 attribute("owner", "string", "x") + attribute("custom", "myType", "abc") + '\0';
  // Claims 0x72000000 bytes but holds one, so the walk refuses it as missing bytes.
  const std::string huge_string = attribute("owner", "string", 0x72000000, "x") + '\0';
  const std::string part = attribute("name", "string", "p") + '\0';
  const std::string missing = "reference to missing bytes";
  const struct {
    const char* name;
    std::string file;
    std::optional<ExrReadError::Kind> kind;  // none: left to OpenEXR
    std::string detail;
  } cases[] = {
      {"every kind of value", exr_file(every_kind), {}, ""},
      {"two parts", exr_file(part + part + '\0', 0x10), {}, ""},
      {"not an EXR", "\x89PNG\r\n\x1a\n", ExrReadError::Invalid, "file identifier missing"},
      {"cut in the magic number", "\x76\x2f\x31", ExrReadError::Invalid, missing},
      {"cut in the version", std::string("\x76\x2f\x31\x01\x02", 5), ExrReadError::Invalid, missing},
      {"version 3", std::string("\x76\x2f\x31\x01\x03\0\0\0", 8) + every_kind, ExrReadError::NotSupported,
       "file versions other than 2.0 are not supported"},
      {"cut in a name", exr_file("own"), ExrReadError::Invalid, missing},
      {"string past the end", exr_file(huge_string), ExrReadError::Invalid, missing},
      {"preview past the end", exr_file(attribute("p", "preview", u32(0x4000) + u32(0x4000) + "ab") + '\0'),
       ExrReadError::Invalid, missing},
      {"string vector entry past the end", exr_file(attribute("v", "stringvector", u32(1000) + "ab") + '\0'),
       ExrReadError::Invalid, missing},
      {"negative string vector entry", exr_file(attribute("v", "stringvector", u32(0xFFFFFFFF) + "ab") + '\0'), {}, ""},
      {"negative size", exr_file(attribute("owner", "string", 0xFFFFFFF0, "x") + '\0'), {}, ""},
      {"name longer than OpenEXR reads",
       exr_file(std::string(300, 'a') + '\0' + "string" + '\0' + u32(0) + '\0'),
       {},
       ""},
      // The flag decides whether headers after the first are walked.
      {"second part past the end", exr_file(part + huge_string + '\0', 0x10), ExrReadError::Invalid, missing},
      {"second header of a single part", exr_file(part + huge_string + '\0'), {}, ""},
  };
  // Every case must read forward, whatever its verdict.
  for (const auto& c : cases) {
    const Walked w = walk(c.file);
    EXPECT_TRUE(w.forward_only) << c.name;
    if (!c.kind) {
      // On failure, shows the detail of the unexpected error.
      EXPECT_TRUE(w.verdict.has_value()) << c.name << ": " << (w.verdict ? "" : w.verdict.error().detail);
      continue;
    }
    // ASSERT stops this case here, so error() is never read from a success.
    ASSERT_FALSE(w.verdict.has_value()) << c.name;
    EXPECT_EQ(w.verdict.error().kind, *c.kind) << c.name;
    EXPECT_EQ(w.verdict.error().detail, c.detail) << c.name;
  }
}

}  // namespace
}  // namespace tvx::exr
