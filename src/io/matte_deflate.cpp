#include "io/matte_deflate.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tvx {

std::uint8_t* ByteBuffer::reserve_more(std::size_t n) {
  if (capacity_ - size_ < n) {
    const std::size_t capacity = std::max(size_ + n, capacity_ + capacity_ / 2);
    auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    if (size_) std::memcpy(bigger.get(), bytes_.get(), size_);
    bytes_ = std::move(bigger);
    capacity_ = capacity;
  }
  return bytes_.get() + size_;
}

namespace {

// The limits RFC 1951 sets: matches of 3 to 258 bytes, 286 literal/length codes, 19
// code-length codes, codes of at most 15 bits (7 for the code-length code).
constexpr std::size_t kMinRun = 3;
constexpr std::size_t kMaxRun = 258;
constexpr int kEndOfBlock = 256;
constexpr int kLitLenCodes = 286;
constexpr int kDistCodes = 2;  // only distance 1 is used; a second code keeps the code complete
constexpr int kClCodes = 19;
constexpr int kMaxCodeBits = 15;
constexpr int kMaxClBits = 7;
// A block ends after about this many symbols: enough that its code table costs
// little, few enough that the code follows the image as it changes.
constexpr std::size_t kBlockSymbols = 32768;
// Worst-case bits of a dynamic block header: 17 fixed, 19 three-bit code-length code
// lengths, and at most one 7-bit code plus 7 extra bits per literal/length or distance length.
constexpr std::size_t kMaxHeaderBits = 17 + 19 * 3 + (kLitLenCodes + kDistCodes) * 14;

struct LengthCode {
  std::uint16_t symbol;
  std::uint8_t extra_bits;
  std::uint8_t extra;
};

constexpr std::array<LengthCode, kMaxRun + 1> make_length_codes() {
  constexpr std::uint16_t base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
  constexpr std::uint8_t extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
  std::array<LengthCode, kMaxRun + 1> t{};
  int k = 0;
  for (std::size_t len = kMinRun; len <= kMaxRun; ++len) {
    while (k < 28 && base[k + 1] <= len) ++k;
    t[len] = {static_cast<std::uint16_t>(257 + k), extra[k], static_cast<std::uint8_t>(len - base[k])};
  }
  return t;
}
constexpr auto kLengthCodes = make_length_codes();

// The order in which a block header lists the code-length code's own lengths.
constexpr std::uint8_t kClOrder[kClCodes] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
constexpr std::uint8_t kClExtraBits[kClCodes] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7};

// Lengths of a prefix code for `freq` (n <= kLitLenCodes symbols), none longer than
// `max_bits`, 0 for unused symbols. At least two symbols get a length and the code
// is complete, as every decoder accepts.
void code_lengths(const std::uint32_t* freq, int n, int max_bits, std::uint8_t* lengths) {
  struct Leaf {
    std::uint32_t freq;
    std::uint16_t symbol;
  };
  std::array<Leaf, kLitLenCodes> leaves;
  int m = 0;
  for (int s = 0; s < n; ++s) {
    lengths[s] = 0;
    if (freq[s]) leaves[m++] = {freq[s], static_cast<std::uint16_t>(s)};
  }
  for (int s = 0; m < 2 && s < n; ++s)
    if (!freq[s]) leaves[m++] = {0, static_cast<std::uint16_t>(s)};
  std::sort(leaves.begin(), leaves.begin() + m,
            [](const Leaf& a, const Leaf& b) { return a.freq != b.freq ? a.freq < b.freq : a.symbol < b.symbol; });

  // Huffman's tree with two queues: the sorted leaves and the inner nodes, which are
  // made in order of weight.
  std::array<std::uint64_t, kLitLenCodes> weight;
  std::array<int, kLitLenCodes> leaf_parent, node_parent, depth;
  int next_leaf = 0, next_node = 0;
  for (int k = 0; k < m - 1; ++k) {
    std::uint64_t w = 0;
    for (int pick = 0; pick < 2; ++pick) {
      if (next_leaf < m && (next_node >= k || leaves[next_leaf].freq <= weight[next_node])) {
        w += leaves[next_leaf].freq;
        leaf_parent[next_leaf++] = k;
      } else {
        w += weight[next_node];
        node_parent[next_node++] = k;
      }
    }
    weight[k] = w;
  }
  depth[m - 2] = 0;
  for (int k = m - 3; k >= 0; --k) depth[k] = depth[node_parent[k]] + 1;

  std::array<int, kLitLenCodes + 1> count{};
  int longest = 0;
  for (int i = 0; i < m; ++i) {
    const int d = depth[leaf_parent[i]] + 1;
    ++count[d];
    longest = std::max(longest, d);
  }
  if (longest > max_bits) {
    // Cut the long codes to max_bits, then, while the code is over-full, move one
    // code from max_bits up by splitting a shorter one.
    for (int d = max_bits + 1; d <= longest; ++d) {
      count[max_bits] += count[d];
      count[d] = 0;
    }
    std::uint64_t total = 0;
    for (int d = 1; d <= max_bits; ++d) total += std::uint64_t(count[d]) << (max_bits - d);
    while (total > (std::uint64_t{1} << max_bits)) {
      --count[max_bits];
      for (int d = max_bits - 1; d > 0; --d) {
        if (count[d]) {
          --count[d];
          count[d + 1] += 2;
          break;
        }
      }
      --total;
    }
  }
  // Shortest codes to the most frequent symbols.
  int i = m - 1;
  for (int d = 1; d <= max_bits; ++d)
    for (int c = count[d]; c > 0; --c) lengths[leaves[i--].symbol] = static_cast<std::uint8_t>(d);
}

// Canonical codes for `lengths`, bit-reversed: deflate sends codes from their top bit
// while the bit writer fills from the bottom.
void canonical_codes(const std::uint8_t* lengths, int n, std::uint16_t* codes) {
  int count[kMaxCodeBits + 1] = {};
  for (int s = 0; s < n; ++s) ++count[lengths[s]];
  count[0] = 0;
  unsigned next[kMaxCodeBits + 1] = {};
  unsigned code = 0;
  for (int bits = 1; bits <= kMaxCodeBits; ++bits) {
    code = (code + count[bits - 1]) << 1;
    next[bits] = code;
  }
  for (int s = 0; s < n; ++s) {
    const int len = lengths[s];
    if (!len) continue;
    unsigned c = next[len]++, reversed = 0;
    for (int b = 0; b < len; ++b, c >>= 1) reversed = (reversed << 1) | (c & 1);
    codes[s] = static_cast<std::uint16_t>(reversed);
  }
}

struct ClSymbol {
  std::uint8_t symbol;
  std::uint8_t extra;
};

// The code lengths as a block header sends them: repeats of the previous length
// (16) and runs of zeros (17, 18) shortened. Returns the number of symbols.
int run_length_code(const std::uint8_t* lengths, int n, ClSymbol* out) {
  int k = 0;
  for (int i = 0; i < n;) {
    const std::uint8_t v = lengths[i];
    int run = 1;
    while (i + run < n && lengths[i + run] == v) ++run;
    i += run;
    if (v == 0) {
      while (run >= 11) {
        const int r = std::min(run, 138);
        out[k++] = {18, static_cast<std::uint8_t>(r - 11)};
        run -= r;
      }
      if (run >= 3) {
        out[k++] = {17, static_cast<std::uint8_t>(run - 3)};
        run = 0;
      }
    } else {
      out[k++] = {v, 0};
      --run;
      while (run >= 3) {
        const int r = std::min(run, 6);
        out[k++] = {16, static_cast<std::uint8_t>(r - 3)};
        run -= r;
      }
    }
    for (; run > 0; --run) out[k++] = {v, 0};
  }
  return k;
}

inline void store_le64(std::uint8_t* p, std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, 8);
  } else {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
}

// Bits out, first bit lowest. put() adds at most 64 - 7 - pending bits between
// flushes; flush() writes the whole bytes (storing 8, so the output needs 8 bytes of
// slack) and keeps the rest.
struct BitWriter {
  std::uint8_t* out;
  std::uint64_t bits;
  unsigned n;
  void put(std::uint64_t v, unsigned count) {
    bits |= v << n;
    n += count;
  }
  void flush() {
    store_le64(out, bits);
    out += n >> 3;
    bits >>= n & ~7u;
    n &= 7;
  }
  void emit(std::uint64_t v, unsigned count) {
    put(v, count);
    flush();
  }
  // Pads to a byte boundary with zero bits.
  void align() {
    if (n) {
      *out++ = static_cast<std::uint8_t>(bits);
      bits = 0;
      n = 0;
    }
  }
};

// The codes of n literals; `lit` holds each byte's code, its length in bits 16 up.
// The writer's state is copied into locals, which the compiler can then keep in
// registers (the output stores could alias the writer otherwise).
void put_literals(BitWriter& writer, const std::uint32_t* lit, const std::uint8_t* q, std::size_t n) {
  std::uint8_t* out = writer.out;
  std::uint64_t bits = writer.bits;
  unsigned used = writer.n;
  std::size_t k = 0;
  for (; k + 3 <= n; k += 3) {  // 3 x 15 bits fit beside the 7 pending
    const std::uint32_t a = lit[q[k]], b = lit[q[k + 1]], c = lit[q[k + 2]];
    bits |= std::uint64_t{a & 0xFFFF} << used;
    used += a >> 16;
    bits |= std::uint64_t{b & 0xFFFF} << used;
    used += b >> 16;
    bits |= std::uint64_t{c & 0xFFFF} << used;
    used += c >> 16;
    store_le64(out, bits);
    out += used >> 3;
    bits >>= used & ~7u;
    used &= 7;
  }
  writer.out = out;
  writer.bits = bits;
  writer.n = used;
  for (; k < n; ++k) writer.emit(lit[q[k]] & 0xFFFF, lit[q[k]] >> 16);
}

#if defined(__SSE2__)
inline __m128i load16(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
#endif

// First j in [from, limit) where a run starts: p[j], p[j + 1] and p[j + 2] all equal
// p[j - 1], inside [0, end). `limit` when there is none.
std::size_t find_run(const std::uint8_t* p, std::size_t from, std::size_t limit, std::size_t end) {
  std::size_t j = std::max<std::size_t>(from, 1);
#if defined(__SSE2__)
  for (; j < limit && j + 16 <= end; j += 14) {
    // bit k: p[j + k] == p[j + k - 1]; a run needs three such bits in a row
    const unsigned eq = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(load16(p + j - 1), load16(p + j))));
    const unsigned starts = eq & (eq >> 1) & (eq >> 2) & 0x3FFFu;
    if (starts) return std::min(limit, j + static_cast<std::size_t>(std::countr_zero(starts)));
  }
#endif
  for (; j < limit && j + 2 < end; ++j) {
    const std::uint8_t v = p[j - 1];
    if (p[j] == v && p[j + 1] == v && p[j + 2] == v) return j;
  }
  return limit;
}

// How many bytes from `at` on equal p[at - 1], up to `end`.
std::size_t run_length(const std::uint8_t* p, std::size_t at, std::size_t end) {
  const std::uint8_t v = p[at - 1];
  std::size_t k = at;
#if defined(__SSE2__)
  const __m128i vv = _mm_set1_epi8(static_cast<char>(v));
  for (; k + 16 <= end; k += 16) {
    const unsigned eq = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(load16(p + k), vv)));
    if (eq != 0xFFFFu) return k + static_cast<std::size_t>(std::countr_one(eq)) - at;
  }
#endif
  while (k < end && p[k] == v) ++k;
  return k - at;
}

}  // namespace

MatteDeflater::MatteDeflater() { matches_.reserve(1024); }

// Finds the block that starts at `from`: its matches and symbol counts. Returns
// where the block ends.
std::size_t MatteDeflater::scan_block(const std::uint8_t* p, std::size_t from, std::size_t end) {
  matches_.clear();
  freq_.fill(0);
  for (auto& t : lit_counts_) t.fill(0);
  extra_bits_ = 0;
  auto& c0 = lit_counts_[0];
  auto& c1 = lit_counts_[1];
  auto& c2 = lit_counts_[2];
  auto& c3 = lit_counts_[3];

  std::size_t symbols = 0;
  std::size_t pos = from;
  while (pos < end && symbols < kBlockSymbols) {
    const std::size_t limit = std::min(end, pos + (kBlockSymbols - symbols));
    const std::size_t run_at = find_run(p, pos, limit, end);
    const std::uint8_t* q = p + pos;
    const std::size_t n = run_at - pos;
    std::size_t k = 0;
    for (; k + 4 <= n; k += 4) {
      ++c0[q[k]];
      ++c1[q[k + 1]];
      ++c2[q[k + 2]];
      ++c3[q[k + 3]];
    }
    for (; k < n; ++k) ++c0[q[k]];
    symbols += n;
    pos = run_at;
    if (pos >= limit) break;

    // Runs longer than a match take several; one or two bytes left over are literals.
    for (std::size_t run = run_length(p, pos, end); run >= kMinRun;) {
      const std::size_t len = std::min(run, kMaxRun);
      matches_.push_back({pos, len});
      const LengthCode& lc = kLengthCodes[len];
      ++freq_[lc.symbol];
      extra_bits_ += lc.extra_bits;
      ++symbols;
      pos += len;
      run -= len;
    }
  }
  for (int b = 0; b < 256; ++b) freq_[b] = c0[b] + c1[b] + c2[b] + c3[b];
  freq_[kEndOfBlock] = 1;
  return pos;
}

void MatteDeflater::write_block(const std::uint8_t* p, std::size_t from, std::size_t to, bool final, ByteBuffer& out) {
  // The block's codes.
  std::uint8_t lengths[kLitLenCodes + kDistCodes];
  code_lengths(freq_.data(), kLitLenCodes, kMaxCodeBits, lengths);
  int hlit = kLitLenCodes;
  while (hlit > 257 && lengths[hlit - 1] == 0) --hlit;
  lengths[hlit] = 1;  // distance codes 0 and 1, one bit each
  lengths[hlit + 1] = 1;
  std::uint16_t codes[kLitLenCodes] = {};
  canonical_codes(lengths, hlit, codes);

  ClSymbol cl_symbols[kLitLenCodes + kDistCodes];
  const int cl_count = run_length_code(lengths, hlit + kDistCodes, cl_symbols);
  std::uint32_t cl_freq[kClCodes] = {};
  for (int i = 0; i < cl_count; ++i) ++cl_freq[cl_symbols[i].symbol];
  std::uint8_t cl_lengths[kClCodes];
  code_lengths(cl_freq, kClCodes, kMaxClBits, cl_lengths);
  std::uint16_t cl_codes[kClCodes] = {};
  canonical_codes(cl_lengths, kClCodes, cl_codes);
  int hclen = kClCodes;
  while (hclen > 4 && cl_lengths[kClOrder[hclen - 1]] == 0) --hclen;

  std::uint64_t data_bits = extra_bits_ + matches_.size();  // one distance bit per match
  for (int s = 0; s < hlit; ++s) data_bits += std::uint64_t{freq_[s]} * lengths[s];
  BitWriter w{out.reserve_more((nbits_ + kMaxHeaderBits + data_bits) / 8 + 16), bits_, nbits_};
  std::uint8_t* const start = w.out;

  w.emit((2u << 1) | (final ? 1u : 0u), 3);  // dynamic Huffman block
  w.emit(static_cast<unsigned>(hlit - 257), 5);
  w.emit(kDistCodes - 1, 5);
  w.emit(static_cast<unsigned>(hclen - 4), 4);
  for (int i = 0; i < hclen; ++i) w.emit(cl_lengths[kClOrder[i]], 3);
  for (int i = 0; i < cl_count; ++i) {
    const ClSymbol c = cl_symbols[i];
    w.put(cl_codes[c.symbol], cl_lengths[c.symbol]);
    w.emit(c.extra, kClExtraBits[c.symbol]);
  }

  // Codes of the literals, and of each match with its extra bits and distance code 0.
  std::uint32_t lit[256];
  for (int b = 0; b < 256; ++b) lit[b] = codes[b] | (std::uint32_t{lengths[b]} << 16);
  std::uint32_t match[kMaxRun + 1];
  for (std::size_t len = kMinRun; len <= kMaxRun; ++len) {
    const LengthCode& lc = kLengthCodes[len];
    const unsigned bits = lengths[lc.symbol];
    match[len] = (codes[lc.symbol] | (std::uint32_t{lc.extra} << bits)) | ((bits + lc.extra_bits + 1u) << 24);
  }
  std::size_t pos = from;
  for (const Match& m : matches_) {
    put_literals(w, lit, p + pos, m.at - pos);
    w.emit(match[m.len] & 0xFFFFFF, match[m.len] >> 24);
    pos = m.at + m.len;
  }
  put_literals(w, lit, p + pos, to - pos);
  w.emit(codes[kEndOfBlock], lengths[kEndOfBlock]);

  out.commit(static_cast<std::size_t>(w.out - start));
  bits_ = w.bits;
  nbits_ = w.n;
}

void MatteDeflater::deflate_piece(std::span<const std::uint8_t> data, PieceEnd end, ByteBuffer& out) {
  bits_ = 0;
  nbits_ = 0;
  const std::uint8_t* p = data.data();
  for (std::size_t pos = 0; pos < data.size();) {
    const std::size_t to = scan_block(p, pos, data.size());
    write_block(p, pos, to, end == PieceEnd::Final && to == data.size(), out);
    pos = to;
  }
  BitWriter w{out.reserve_more(32), bits_, nbits_};
  std::uint8_t* const start = w.out;
  if (end == PieceEnd::Final) {
    if (data.empty()) w.emit(0b011, 3 + 7);  // final fixed-Huffman block holding only its end code
  } else {
    // An empty stored block: three header bits, then to the byte boundary, then the
    // lengths 0 and ~0.
    w.emit(0, 3);
    w.align();
    static constexpr std::uint8_t kEmptyStored[4] = {0x00, 0x00, 0xFF, 0xFF};
    std::memcpy(w.out, kEmptyStored, 4);
    w.out += 4;
  }
  w.align();
  out.commit(static_cast<std::size_t>(w.out - start));
  bits_ = 0;
  nbits_ = 0;
}

}  // namespace tvx
