/*
 * Walks an EXR file's headers ahead of OpenEXR and refuses any announced length that runs past the
 * end of the file. prewalk_headers builds a HeaderWalk, checks the identifier, then walks the
 * headers using the flags byte that check returns. Each helper throws Failure, which
 * prewalk_headers turns into its error result. HeaderWalk keeps one cursor, pos_, which moves past
 * each attribute's name, type, 4-byte size field and value length in turn. When the walk cannot
 * follow (a name over 255 bytes, a negative size, a malformed vector), it returns quietly and
 * leaves the verdict to OpenEXR.
 */
#include "io/exr_header_walk.h"

#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "io/exr_failure.h"

namespace tvx::exr {
namespace {

constexpr const char* kNoMagic = "file identifier missing";
constexpr const char* kBadVersion = "file versions other than 2.0 are not supported";
// OpenEXR reads names of up to 255 bytes whatever the long-names flag says.
constexpr std::size_t kMaxName = 255;

class HeaderWalk {
 public:
  // read_at_ is held by reference, so the walk must not outlive the ReadAt it was built with.
  HeaderWalk(const ReadAt& read_at, std::uint64_t file_bytes) : read_at_(read_at), file_bytes_(file_bytes) {}

  // Magic number and format version; gives the version's flags byte.
  unsigned char check_identifier() {
    unsigned char head[8] = {};
    // A file shorter than 4 bytes counts as missing bytes rather than a missing identifier; for
    // example, a 3-byte file gives "reference to missing bytes".
    const std::size_t got = read_at_(0, reinterpret_cast<char*>(head), sizeof head);
    if (got < 4) missing();
    if (head[0] != 0x76 || head[1] != 0x2f || head[2] != 0x31 || head[3] != 0x01) throw invalid(kNoMagic);
    if (got < 8) missing();
    if (head[4] != 2) throw Failure{{ExrReadError::NotSupported, kBadVersion, {}}};
    // The version is a little-endian word in bytes 4 to 7, so its bit 12 is bit 4 of byte 5, which
    // is what walk tests with 0x10.
    return head[5];
  }

  void walk(unsigned char flags) {
    const bool multipart = (flags & 0x10) != 0;  // version bit 12
    pos_ = 8;
    // A single-part file has one header, ended by an empty name. A multi-part file repeats headers
    // until one starts with an empty name.
    for (bool first_header = true;; first_header = false) {
      for (bool first = true;; first = false) {
        std::string name;
        if (!read_name(name)) return;
        if (name.empty()) {
          if (first && !first_header) return;  // the empty header that ends a multi-part list
          break;
        }
        std::string type;
        if (!read_name(type)) return;
        const std::int32_t size = read_i32(pos_);
        // A negative size cannot be followed, so the walk stops here instead of failing.
        if (size < 0) return;
        pos_ += 4;
        // For fixed-size types the size field is ignored: a "box2i" whose size field says 1000
        // still advances pos_ by 16.
        const std::optional<std::uint64_t> length = value_length(type, static_cast<std::uint64_t>(size));
        if (!length) return;
        pos_ += *length;
      }
      if (!multipart) return;
    }
  }

 private:
  [[noreturn]] static void missing() { throw invalid(kMissingBytes); }

  // Bytes of the file from `at` on.
  std::uint64_t left(std::uint64_t at) const { return at < file_bytes_ ? file_bytes_ - at : 0; }

  void read(std::uint64_t at, char* out, std::size_t n) {
    if (read_at_(at, out, n) < n) missing();
  }

  std::int32_t read_i32(std::uint64_t at) {
    unsigned char b[4];
    read(at, reinterpret_cast<char*>(b), 4);
    return static_cast<std::int32_t>(std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
                                     std::uint32_t{b[3]} << 24);
  }

  // A NUL-terminated name of at most kMaxName bytes at pos_; false when it is longer.
  bool read_name(std::string& out) {
    // One byte more than kMaxName is read so that a 255-byte name and its NUL both fit.
    char buf[kMaxName + 1];
    const std::size_t got = read_at_(pos_, buf, kMaxName + 1);
    const char* end = static_cast<const char*>(std::memchr(buf, 0, got));
    if (!end) {
      // A short read with no NUL means the file ended inside the name. A full 256 bytes with no
      // NUL means the name is too long, which OpenEXR must judge.
      if (got < kMaxName + 1) missing();
      return false;
    }
    out.assign(buf, static_cast<std::size_t>(end - buf));
    pos_ += out.size() + 1;
    return true;
  }

  // Bytes OpenEXR reads for a value of `type` at pos_, each length it allocates by
  // checked against the file; none when the walk cannot follow.
  std::optional<std::uint64_t> value_length(const std::string& type, std::uint64_t size) {
    static const std::pair<const char*, std::uint64_t> kFixed[] = {{"box2i", 16},
                                                                   {"box2f", 16},
                                                                   {"chromaticities", 32},
                                                                   {"compression", 1},
                                                                   {"deepImageState", 1},
                                                                   {"double", 8},
                                                                   {"envmap", 1},
                                                                   {"float", 4},
                                                                   {"int", 4},
                                                                   {"keycode", 28},
                                                                   {"lineOrder", 1},
                                                                   {"m33f", 36},
                                                                   {"m33d", 72},
                                                                   {"m44f", 64},
                                                                   {"m44d", 128},
                                                                   {"rational", 8},
                                                                   {"tiledesc", 9},
                                                                   {"timecode", 8},
                                                                   {"v2i", 8},
                                                                   {"v2f", 8},
                                                                   {"v2d", 16},
                                                                   {"v3i", 12},
                                                                   {"v3f", 12},
                                                                   {"v3d", 24}};
    for (const auto& [name, length] : kFixed) {
      if (type == name) return length;
    }
    if (type == "chlist") return channel_list_length();
    if (type == "preview") {
      const auto w = static_cast<std::uint32_t>(read_i32(pos_));
      const auto h = static_cast<std::uint32_t>(read_i32(pos_ + 4));
      // The preview's RGBA pixels, 4 bytes each, must lie within the bytes after its 8-byte width
      // and height.
      if (std::uint64_t{w} * h * 4 > left(pos_ + 8)) missing();
      return 8 + std::uint64_t{w} * h * 4;
    }
    // A floatvector uses only whole floats: a size field of 10 gives 8.
    if (type == "floatvector") size = size / 4 * 4;
    if (type == "stringvector") {
      std::uint64_t at = 0;
      // Each entry is a 4-byte length and that many bytes. The last entry may run past the size
      // field, and the returned length covers it.
      while (at < size) {
        const std::int32_t n = read_i32(pos_ + at);
        if (n < 0) return std::nullopt;
        at += 4;
        if (static_cast<std::uint64_t>(n) > left(pos_ + at)) missing();
        at += static_cast<std::uint64_t>(n);
      }
      return at;
    }
    if (type == "idmanifest" && size < 4) return std::nullopt;
    // string, floatvector, idmanifest and types OpenEXR does not know: the size field.
    if (size > left(pos_)) missing();
    return size;
  }

  // Channel entries (name, then 16 bytes) up to an empty name.
  std::optional<std::uint64_t> channel_list_length() {
    const std::uint64_t start = pos_;
    for (;;) {
      std::string name;
      if (!read_name(name)) return std::nullopt;
      if (name.empty()) break;
      pos_ += 16;
    }
    const std::uint64_t length = pos_ - start;
    // pos_ is put back because walk adds the returned length itself.
    pos_ = start;
    return length;
  }

  const ReadAt& read_at_;
  std::uint64_t file_bytes_;
  std::uint64_t pos_ = 0;
};

}  // namespace

Result<void, ExrReadError> prewalk_headers(const ReadAt& read_at, std::uint64_t file_bytes) {
  try {
    HeaderWalk walk(read_at, file_bytes);
    walk.walk(walk.check_identifier());
  } catch (Failure& failure) {
    return fail(std::move(failure.error));
  }
  return {};
}

}  // namespace tvx::exr
