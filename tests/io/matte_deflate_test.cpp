#include "io/matte_deflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "io/matte_fixtures.h"

namespace tvx {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Inflates raw deflate data that must end with a final block and nothing after it.
Bytes inflate_raw(const std::uint8_t* data, std::size_t n, std::size_t expect) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, -15), Z_OK);
  Bytes out(expect + 1);  // room for a byte too many
  zs.next_in = const_cast<Bytef*>(data);
  zs.avail_in = static_cast<uInt>(n);
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&zs, Z_FINISH);
  EXPECT_EQ(rc, Z_STREAM_END) << (zs.msg ? zs.msg : "");
  EXPECT_EQ(zs.avail_in, 0u) << "bytes after the final block";
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

// Every piece but the last flushed, the last final, joined.
Bytes deflate_pieces(MatteDeflater& deflater, const std::vector<Bytes>& pieces) {
  ByteBuffer out;
  for (std::size_t i = 0; i < pieces.size(); ++i)
    deflater.deflate_piece(pieces[i], i + 1 == pieces.size() ? PieceEnd::Final : PieceEnd::Flush, out);
  return Bytes(out.data(), out.data() + out.size());
}

Bytes noise(std::size_t n, unsigned seed, unsigned values = 256) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& v : b) v = static_cast<std::uint8_t>(rng() % values);
  return b;
}

Bytes repeat(std::size_t n, std::uint8_t v) { return Bytes(n, v); }

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Symbol i occurs fib(i + 1) times, shuffled: a code without a length limit would
// need about 20 bits for the rarest, so the 15-bit limit must step in.
Bytes fibonacci_counts() {
  Bytes b;
  std::uint32_t f0 = 1, f1 = 1;
  for (int sym = 0; sym < 21; ++sym) {
    b.insert(b.end(), f0, static_cast<std::uint8_t>(sym * 11));
    const std::uint32_t next = f0 + f1;
    f0 = f1;
    f1 = next;
  }
  std::shuffle(b.begin(), b.end(), std::mt19937(3));
  return b;
}

TEST(MatteDeflater, PiecesJoinIntoOneStreamThatInflatesToTheirBytes) {
  struct Case {
    std::string name;
    std::vector<Bytes> pieces;
  };
  const std::vector<Case> cases = {
      {"empty", {{}}},
      {"empty pieces around data", {{}, {1, 2, 3}, {}}},
      {"one byte", {{9}}},
      {"two bytes", {{0, 0}}},
      // Runs of the byte before: shortest match, longest, and lengths that leave
      // one or two bytes over.
      // clang-format off
      {"runs", {join({{5}, repeat(3, 5), {6}, repeat(258, 6), {7}, repeat(259, 7), {8}, repeat(260, 8), {9},
                       repeat(261, 9), {1}, repeat(100000, 1)})}},
      // clang-format on
      {"run at the end", {join({{4, 4}, repeat(2, 4)})}},
      // Pieces that start with the byte the one before ended on: the first byte of a
      // piece is a literal, as nothing before it is the piece's.
      {"run across pieces", {repeat(1000, 0), repeat(1000, 0), join({{3}, repeat(1000, 0)})}},
      {"noise, many blocks", {noise(200000, 1), noise(70000, 2)}},
      {"few values, many blocks", {noise(300000, 3, 5)}},
      {"skewed counts", {fibonacci_counts()}},
      {"grain matte rows", {fixtures::grainy_matte(640, 100), fixtures::grainy_matte(640, 100, 30, 2)}},
      {"soft matte rows", {fixtures::soft_matte(640, 480)}},
  };
  MatteDeflater shared;  // reused across cases: its scratch must not leak between pieces
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes whole;
    for (const Bytes& p : c.pieces) whole.insert(whole.end(), p.begin(), p.end());
    const Bytes z = deflate_pieces(shared, c.pieces);
    EXPECT_TRUE(inflate_raw(z.data(), z.size(), whole.size()) == whole);
    MatteDeflater fresh;
    EXPECT_TRUE(deflate_pieces(fresh, c.pieces) == z);
  }
}

// Each flushed piece ends on a byte boundary with an empty stored block, so pieces
// compressed apart can be joined as they are.
TEST(MatteDeflater, FlushedPieceEndsWithAnEmptyStoredBlock) {
  MatteDeflater deflater;
  for (const Bytes& data : {Bytes{}, Bytes{1, 2, 3}, noise(5000, 4)}) {
    ByteBuffer out;
    deflater.deflate_piece(data, PieceEnd::Flush, out);
    ASSERT_GE(out.size(), 4u);
    EXPECT_EQ(Bytes(out.data() + out.size() - 4, out.data() + out.size()), (Bytes{0x00, 0x00, 0xFF, 0xFF}));
  }
}

// Runs and smooth rows take little room; noise takes about what its entropy needs.
TEST(MatteDeflater, CompressesMatteRows) {
  MatteDeflater deflater;
  const auto size_of = [&](const Bytes& data) {
    ByteBuffer out;
    deflater.deflate_piece(data, PieceEnd::Final, out);
    return out.size();
  };
  EXPECT_LT(size_of(repeat(1'000'000, 0)), 1'000'000u / 250);
  EXPECT_LT(size_of(noise(100'000, 5, 16)), 100'000u * 4 / 8 * 102 / 100);  // 4 bits a byte, 2% over
  EXPECT_LT(size_of(noise(100'000, 6)), 100'000u * 101 / 100);              // random bytes grow by under 1%
}

}  // namespace
}  // namespace tvx
