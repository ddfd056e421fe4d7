// Raw deflate for filtered matte rows, one independent piece at a time, so that the
// pieces of an image can be compressed on several threads and joined into one
// stream. Filtered mattes are mostly runs of one byte and small values: the only
// matches sought are repeats of the byte before (distance 1), and each block gets a
// Huffman code fit to its own symbol counts. Matches never reach before the piece.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace tvx {

// Bytes that grow without being cleared: only written bytes are ever read.
class ByteBuffer {
 public:
  std::uint8_t* data() { return bytes_.get(); }
  const std::uint8_t* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }
  void clear() { size_ = 0; }
  // Makes room for `n` more bytes past size(); returns where they start.
  std::uint8_t* reserve_more(std::size_t n);
  void commit(std::size_t n) { size_ += n; }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// How a piece ends. Flush: no block is final and an empty stored block brings the
// stream to a byte boundary, so another piece can follow. Final: the last block is
// final, padded to a byte.
enum class PieceEnd { Flush, Final };

// Compresses pieces; holds its scratch between calls, so one per thread.
class MatteDeflater {
 public:
  MatteDeflater();
  // Appends the compressed `data` to `out`. An empty Final piece is one empty block.
  void deflate_piece(std::span<const std::uint8_t> data, PieceEnd end, ByteBuffer& out);

 private:
  struct Match {
    std::size_t at;   // offset in the piece
    std::size_t len;  // 3..258
  };
  std::size_t scan_block(const std::uint8_t* p, std::size_t from, std::size_t end);
  void write_block(const std::uint8_t* p, std::size_t from, std::size_t to, bool final, ByteBuffer& out);

  std::vector<Match> matches_;
  std::array<std::array<std::uint32_t, 256>, 4> lit_counts_{};  // four tables: no store-to-load stalls
  std::array<std::uint32_t, 286> freq_{};                       // literal/length symbol counts of the block
  std::uint64_t extra_bits_ = 0;                                // length extra bits of the block
  std::uint64_t bits_ = 0;                                      // pending output bits, LSB first
  unsigned nbits_ = 0;
};

}  // namespace tvx
