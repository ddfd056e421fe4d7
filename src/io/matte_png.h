// Mattes out as 8-bit grayscale PNG files, the host's input. A file is written whole
// under a temporary name of its own, "<name>.png.<token>.part" in the target folder
// (with "<name>.png" cut short where the whole would pass the file system's name
// limit), and renamed onto its final name, so the final name never shows a partial
// file.
// The temporary file is created anew by this writer alone, never through a link, so
// a planted link or another run writing the same folder cannot share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "io/frame.h"
#include "platform/own_temp_file.h"
#include "platform/result.h"
#include "platform/worker_pool.h"

namespace tvx {

// "<path without extension>.png.<token>.part": where the file is written before the
// rename. Where that name would pass `name_max` bytes, the part before ".<token>" is
// cut short to fit (fitted_temp_name).
std::filesystem::path matte_temp_path(const std::filesystem::path& path, std::string_view token,
                                      std::size_t name_max = 255);

// Encodes mattes and writes them, compressing the rows of each matte on several
// threads: the calling thread and threads - 1 workers that live as long as the
// writer. The bytes written do not depend on the number of threads. One caller at a
// time; mattes are written one after the other. Memory grows with the pixels, never
// more: per thread one piece of filtered rows (about 128 KiB), and the compressed
// pieces and the file, each about (width + 1) x height bytes, the pieces' buffers
// (kept for the next matte) up to half as much again.
class MattePngWriter {
 public:
  // Gives the token of each temporary name to try; by default temp_name_token
  // ("<process id>-<8 random hex digits>", fresh on each call, which neither another
  // process nor anyone planting files can tell beforehand).
  using TokenSource = std::function<std::string()>;

  explicit MattePngWriter(unsigned threads = 1, TokenSource temp_token = temp_name_token);
  ~MattePngWriter();
  MattePngWriter(const MattePngWriter&) = delete;
  MattePngWriter& operator=(const MattePngWriter&) = delete;

  // Threads that compress, the caller's included (fewer than asked for when the
  // system refused to start some).
  unsigned threads() const { return static_cast<unsigned>(pool_.threads()); }

  // Writes `pixels` (width * height gray bytes, row-major) as a PNG at `path` through
  // a temporary file; returns the file's size. The temporary file is created
  // exclusively (a name already taken, by a file or a link, is passed over for the
  // next token, a few times at most) and removed again on every failure. Errors:
  // MatteSize (wrong byte count, nothing touched), Io (create, write, size, close:
  // temporary path; rename: final path), Decode "PNG" (the encoder's refusal:
  // temporary path).
  FrameResult<std::uint64_t> write(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                                   std::span<const std::uint8_t> pixels);

  // The file bytes write() writes: signature, IHDR (8-bit gray, no interlace), one
  // IDAT per 2^31-1 bytes of a zlib stream (header 0x78 0x01) of the rows, each
  // filtered by the lowest signed-byte score of Up, Sub, Average and Paeth, and IEND.
  // The stream is independent pieces of rows joined at byte boundaries, each
  // compressed by MatteDeflater. The error is the encoder's text ("Zero width not
  // allowed", ...).
  Result<std::vector<std::uint8_t>, std::string> encode(std::uint32_t width, std::uint32_t height,
                                                        std::span<const std::uint8_t> pixels);

 private:
  struct Piece;
  struct Slot;
  struct Image {
    const std::uint8_t* pixels;
    std::size_t stride;  // filter byte + width
    std::size_t height;
    std::size_t piece_rows;
  };
  Result<void, std::string> encode_into(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> pixels,
                                        std::vector<std::uint8_t>& file);
  // Filters and compresses the rows of piece `index` on the thread of `slot`.
  void compress_piece(std::size_t index, std::size_t slot, const Image& image);
  // The file around the first `count` pieces.
  void join_pieces(std::uint32_t width, std::uint32_t height, std::size_t count, std::vector<std::uint8_t>& file) const;

  WorkerPool pool_;
  TokenSource temp_token_;
  std::vector<Slot> slots_;
  std::vector<Piece> pieces_;       // kept between mattes, with their buffers
  std::vector<std::uint8_t> file_;  // the file write() writes, kept likewise
};

// MattePngWriter(1).write(...): one matte on the calling thread alone.
FrameResult<std::uint64_t> write_matte_png(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                                           std::span<const std::uint8_t> pixels);

// MattePngWriter(1).encode(...).
Result<std::vector<std::uint8_t>, std::string> encode_matte_png(std::uint32_t width, std::uint32_t height,
                                                                std::span<const std::uint8_t> pixels);

}  // namespace tvx
