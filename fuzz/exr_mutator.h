// A libFuzzer mutator that knows the layout of an EXR header: magic number, version
// field, then per part the attributes (name, NUL, type, NUL, 32-bit size, value) up to
// an empty name. Byte flips alone rarely turn a scanline file into one with a stray
// tile description, or a window into one at the integer limits; this edits such values
// where they are: tile sizes, level and rounding modes, windows, channel types and
// samplings, compression, line order, part types, chunk counts and the version flags,
// and adds or drops whole attributes, moving the chunk offsets that follow the headers
// with them. Half the time, and always on bytes that hold no header, it
// leaves the input to libFuzzer's own mutations (which use the EXR dictionary).
#pragma once

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

namespace tvx::fuzz {

struct ExrAttribute {
  std::size_t begin;     // the name's first byte
  std::size_t value_at;  // the value's first byte
  std::string name;
  std::string type;
  std::size_t size;  // the size field, held to the bytes there are
};

struct ExrHeaders {
  std::vector<ExrAttribute> attributes;  // every part's, in file order
  std::size_t end = 0;                   // just past the last header's terminating NUL
  bool complete = false;                 // every header ended with its NUL
};

constexpr std::uint32_t kTiledFlag = 0x200;
constexpr std::uint32_t kLongNamesFlag = 0x400;
constexpr std::uint32_t kNonImageFlag = 0x800;
constexpr std::uint32_t kMultiPartFlag = 0x1000;

inline std::uint32_t load_u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

inline void store_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline std::optional<std::string> c_string(const std::vector<std::uint8_t>& b, std::size_t& at) {
  const auto nul = std::find(b.begin() + static_cast<std::ptrdiff_t>(at), b.end(), std::uint8_t{0});
  if (nul == b.end()) return std::nullopt;
  std::string s(b.begin() + static_cast<std::ptrdiff_t>(at), nul);
  at = static_cast<std::size_t>(nul - b.begin()) + 1;
  return s;
}

// The attributes of every header from `start` (just past the version field).
inline ExrHeaders parse_headers(const std::vector<std::uint8_t>& b, std::size_t start, bool multi_part) {
  ExrHeaders h;
  std::size_t at = start;
  for (int part = 0; at < b.size(); ++part) {
    if (multi_part && part > 0 && b[at] == 0) {  // the empty header after the last part
      h.end = at + 1;
      h.complete = true;
      return h;
    }
    while (true) {
      const std::size_t begin = at;
      auto name = c_string(b, at);
      if (!name) return h;
      if (name->empty()) break;
      auto type = c_string(b, at);
      if (!type || at + 4 > b.size()) return h;
      const std::size_t size = std::min<std::size_t>(load_u32(&b[at]), b.size() - (at + 4));
      h.attributes.push_back({begin, at + 4, std::move(*name), std::move(*type), size});
      at += 4 + size;
    }
    h.end = at;
    if (!multi_part) {
      h.complete = true;
      return h;
    }
  }
  return h;
}

class ExrMutation {
 public:
  ExrMutation(std::vector<std::uint8_t>& bytes, std::size_t prefix, unsigned seed)
      : b_(bytes), prefix_(prefix), rng_(seed) {}

  // One structural edit; false when the bytes hold no EXR header to edit.
  bool apply() {
    if (b_.size() < prefix_ + 9 || load_u32(&b_[prefix_]) != 20000630u) return false;
    const std::uint32_t version = load_u32(&b_[prefix_ + 4]);
    headers_ = parse_headers(b_, prefix_ + 8, (version & kMultiPartFlag) != 0);
    switch (pick(10)) {
      case 0: return flip_version_flag();
      case 1: return edit_tiles();
      case 2: return edit_of_type("box2i", [this](const ExrAttribute& a) { edit_ints(a, 4); });
      case 3: return edit_of_type("chlist", [this](const ExrAttribute& a) { edit_channel(a); });
      case 4: return edit_of_type("compression", [this](const ExrAttribute& a) { set_byte(a, pick(12)); });
      case 5: return edit_of_type("lineOrder", [this](const ExrAttribute& a) { set_byte(a, pick(4)); });
      case 6: return edit_of_type("int", [this](const ExrAttribute& a) { edit_ints(a, 1); });
      case 7: return set_part_type();
      case 8: return drop_attribute();
      default: return add_tiles();
    }
  }

 private:
  std::uint32_t pick(std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng_); }

  std::uint32_t interesting() {
    static constexpr std::array<std::uint32_t, 18> kValues = {
        0, 1, 2, 3, 4, 7, 16, 32, 64, 255, 256, 4096, 65535, 0x10000, 0x3fffffff, 0x7fffffff, 0x80000000, 0xffffffff};
    if (pick(4) == 0) return static_cast<std::uint32_t>(rng_());
    return kValues[pick(kValues.size())];
  }

  // A tile description's mode byte: level mode in the low nibble, rounding in the high.
  std::uint8_t tile_mode() {
    if (pick(4) == 0) return static_cast<std::uint8_t>(pick(256));
    return static_cast<std::uint8_t>(pick(4) | pick(3) << 4);
  }

  bool flip_version_flag() {
    static constexpr std::array<std::uint32_t, 4> kFlags = {kTiledFlag, kLongNamesFlag, kNonImageFlag, kMultiPartFlag};
    std::uint8_t* v = &b_[prefix_ + 4];
    store_u32(v, load_u32(v) ^ kFlags[pick(kFlags.size())]);
    return true;
  }

  // Edits one of the attributes that `matches` picks out; false when there is none.
  template <class Matches, class Edit>
  bool edit_where(const Matches& matches, const Edit& edit) {
    std::vector<const ExrAttribute*> found;
    for (const auto& a : headers_.attributes) {
      if (matches(a)) found.push_back(&a);
    }
    if (found.empty()) return false;
    edit(*found[pick(found.size())]);
    return true;
  }

  template <class Edit>
  bool edit_of_type(std::string_view type, const Edit& edit) {
    return edit_where([type](const ExrAttribute& a) { return a.type == type; }, edit);
  }

  // A whole attribute before one of those there are (which there must be).
  void insert_attribute(const std::string& text) {
    const std::size_t at = headers_.attributes[pick(headers_.attributes.size())].begin;
    replace(at, at, text);
  }

  void set_byte(const ExrAttribute& a, std::uint32_t v) {
    if (a.size >= 1) b_[a.value_at] = static_cast<std::uint8_t>(v);
  }

  // One of the first `count` 32-bit values: an interesting value, or a step from the
  // value there.
  void edit_ints(const ExrAttribute& a, std::size_t count) {
    const std::size_t n = std::min(count, a.size / 4);
    if (n == 0) return;
    std::uint8_t* p = &b_[a.value_at + 4 * pick(n)];
    const std::uint32_t step = pick(3) == 0 ? 1u : 1u + pick(16);
    store_u32(p, pick(2) == 0 ? interesting() : load_u32(p) + (pick(2) == 0 ? step : 0u - step));
  }

  bool edit_tiles() {
    return edit_of_type("tiledesc", [this](const ExrAttribute& a) {
      if (a.size < 9) return;
      switch (pick(3)) {
        case 0: store_u32(&b_[a.value_at], interesting()); break;
        case 1: store_u32(&b_[a.value_at + 4], interesting()); break;
        default: b_[a.value_at + 8] = tile_mode(); break;
      }
    });
  }

  // A channel's pixel type, linear flag, or x or y sampling.
  void edit_channel(const ExrAttribute& a) {
    std::vector<std::size_t> fields;  // each channel's pixel type field
    std::size_t at = a.value_at;
    const std::size_t end = a.value_at + a.size;
    while (at < end && b_[at] != 0) {
      while (at < end && b_[at] != 0) ++at;
      if (at + 17 > end) break;
      fields.push_back(at + 1);
      at += 17;
    }
    if (fields.empty()) return;
    const std::size_t f = fields[pick(fields.size())];
    switch (pick(4)) {
      case 0: store_u32(&b_[f], pick(2) == 0 ? pick(4) : interesting()); break;
      case 1: b_[f + 4] ^= 1; break;
      case 2: store_u32(&b_[f + 8], interesting()); break;
      default: store_u32(&b_[f + 12], interesting()); break;
    }
  }

  bool set_part_type() {
    static constexpr std::array<std::string_view, 5> kTypes = {"scanlineimage", "tiledimage", "deepscanline",
                                                               "deeptile", "tiledimagx"};
    const std::string text = attribute("type", "string", kTypes[pick(kTypes.size())]);
    // One type attribute per part of a multi-part file.
    const auto is_type = [](const ExrAttribute& a) { return a.name == "type" && a.type == "string"; };
    if (edit_where(is_type, [&](const ExrAttribute& a) { replace(a.begin, a.value_at + a.size, text); })) return true;
    if (headers_.attributes.empty()) return false;
    insert_attribute(text);
    return true;
  }

  bool drop_attribute() {
    if (headers_.attributes.empty()) return false;
    const ExrAttribute& a = headers_.attributes[pick(headers_.attributes.size())];
    replace(a.begin, a.value_at + a.size, {});
    return true;
  }

  // A tile description on any part, tiled or not: a scanline part must ignore it.
  bool add_tiles() {
    if (headers_.attributes.empty()) return false;
    std::string value(9, '\0');
    std::uint8_t raw[8];
    store_u32(raw, pick(2) == 0 ? pick(5) : interesting());
    store_u32(raw + 4, pick(2) == 0 ? pick(5) : interesting());
    std::memcpy(value.data(), raw, 8);
    value[8] = static_cast<char>(tile_mode());
    insert_attribute(attribute("tiles", "tiledesc", value));
    return true;
  }

  static std::string attribute(std::string_view name, std::string_view type, std::string_view value) {
    std::string out;
    out.append(name).push_back('\0');
    out.append(type).push_back('\0');
    std::uint8_t size[4];
    store_u32(size, static_cast<std::uint32_t>(value.size()));
    out.append(reinterpret_cast<const char*>(size), 4).append(value);
    return out;
  }

  // Bytes [from, to) of a header become `with`; the chunk offsets, which count from the
  // start of the file and follow the last header (every part's table in turn, up to the
  // first chunk), move by the difference.
  void replace(std::size_t from, std::size_t to, const std::string& with) {
    const std::size_t old_size = b_.size() - prefix_;
    const std::size_t old_end = headers_.end;
    b_.erase(b_.begin() + static_cast<std::ptrdiff_t>(from), b_.begin() + static_cast<std::ptrdiff_t>(to));
    b_.insert(b_.begin() + static_cast<std::ptrdiff_t>(from), with.begin(), with.end());
    if (!headers_.complete) return;
    const auto delta = static_cast<std::int64_t>(with.size()) - static_cast<std::int64_t>(to - from);
    const std::size_t table = static_cast<std::size_t>(static_cast<std::int64_t>(old_end) + delta);
    const std::uint64_t header_bytes = old_end - prefix_;
    std::uint64_t first_chunk = UINT64_MAX;
    for (std::size_t at = table; at + 8 <= b_.size() && at - prefix_ < first_chunk; at += 8) {
      std::uint64_t offset = 0;
      std::memcpy(&offset, &b_[at], 8);  // little-endian, as the file
      if (offset < header_bytes || offset >= old_size) break;
      offset = static_cast<std::uint64_t>(static_cast<std::int64_t>(offset) + delta);
      std::memcpy(&b_[at], &offset, 8);
      first_chunk = std::min(first_chunk, offset);
    }
  }

  std::vector<std::uint8_t>& b_;
  std::size_t prefix_;
  std::minstd_rand rng_;
  ExrHeaders headers_;
};

// The custom mutator of the EXR targets; `prefix` bytes (a target's mode byte) come
// before the file.
inline std::size_t mutate_exr(std::uint8_t* data, std::size_t size, std::size_t max_size, unsigned seed,
                              std::size_t prefix) {
  if (seed % 2 == 0) {
    std::vector<std::uint8_t> bytes(data, data + size);
    ExrMutation mutation(bytes, prefix, seed / 2);
    if (mutation.apply() && bytes.size() <= max_size) {
      std::copy(bytes.begin(), bytes.end(), data);
      return bytes.size();
    }
  }
  return LLVMFuzzerMutate(data, size, max_size);
}

}  // namespace tvx::fuzz
