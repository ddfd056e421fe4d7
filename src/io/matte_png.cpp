/*
 * Encodes an 8-bit grayscale matte as a PNG file. The rows are split into pieces of whole rows,
 * and each piece is filtered and deflated on a pool thread into its own byte stream, along with
 * that stream's CRC-32 and the Adler-32 of its filtered rows. join_pieces then lays the streams in
 * order behind one zlib header in a single IDAT chunk. It folds the per-piece checksums together
 * with zlib's combine functions, so no byte is hashed twice. Slots (per-thread scratch) and
 * pieces_ (per-piece results) persist between mattes and only grow.
 */
#include "io/matte_png.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <new>
#include <utility>

#include "io/matte_deflate.h"
#include "io/matte_filters.h"
#include "io/png_container.h"
#include "platform/own_temp_file.h"

namespace tvx {
namespace {

// Rows are compressed in pieces of about this many filtered bytes, each on its own.
// The split depends on the image size alone, so the file is the same whatever the
// number of threads; many pieces per thread even out slow and quick bands.
constexpr std::size_t kPieceBytes = std::size_t{128} * 1024;

// Deflate with a 32 KiB window, fastest level, no dictionary: (0x78 << 8 | 0x01) % 31 == 0.
constexpr std::uint8_t kZlibHeader[2] = {0x78, 0x01};

}  // namespace

// One piece's compressed rows and what the stream's trailer needs of them.
struct MattePngWriter::Piece {
  // Raw deflate of the piece; every piece but the last ends byte-aligned after an empty stored
  // block, so the streams concatenate into one valid deflate stream.
  ByteBuffer stream;
  std::uint32_t stream_crc = 0;  // CRC-32 of `stream`, for the IDAT chunk's
  std::uint32_t adler = 1;       // Adler-32 of the filtered rows
  // The length adler32_combine needs to append this piece's Adler-32.
  std::size_t filtered_bytes = 0;
};

// What one thread needs to compress a piece, kept between mattes.
struct MattePngWriter::Slot {
  std::vector<std::uint8_t> zero_row;  // the row above the first
  // Grows only when a piece needs more than `capacity` bytes; never shrinks.
  std::unique_ptr<std::uint8_t[]> filtered;
  std::size_t capacity = 0;
  MatteDeflater deflater;
};

// A thread count of 0 becomes 1, and there is one slot per pool thread.
MattePngWriter::MattePngWriter(unsigned threads, TokenSource temp_token)
    : pool_(std::max(threads, 1u), "matte-png"), temp_token_(std::move(temp_token)) {
  slots_.resize(pool_.threads());
}

MattePngWriter::~MattePngWriter() = default;

void MattePngWriter::compress_piece(std::size_t index, std::size_t slot_index, const Image& image) {
  // With piece_rows 68 and height 1080, piece 15 covers rows 1020 to 1079, since y1 is clamped to
  // the height.
  const std::size_t y0 = index * image.piece_rows;
  const std::size_t y1 = std::min(image.height, y0 + image.piece_rows);
  const std::size_t n = (y1 - y0) * image.stride;
  Slot& slot = slots_[slot_index];
  if (slot.capacity < n) {
    slot.filtered = std::make_unique_for_overwrite<std::uint8_t[]>(n);
    slot.capacity = n;
  }
  // stride counts the filter-type byte, so this is the pixel count of a row.
  const std::size_t width = image.stride - 1;
  if (y0 == 0) slot.zero_row.assign(width, 0);
  // A later piece filters its first row against the previous piece's last source row, so the
  // filtered bytes do not depend on the split; only compression restarts per piece.
  const std::uint8_t* above = y0 ? image.pixels + (y0 - 1) * width : slot.zero_row.data();
  for (std::size_t y = y0; y < y1; ++y) {
    const std::uint8_t* row = image.pixels + y * width;
    filter_matte_row(row, above, width, slot.filtered.get() + (y - y0) * image.stride);
    above = row;
  }

  Piece& piece = pieces_[index];
  // Seeded with 1, zlib's starting Adler value, as adler32_combine expects of each part.
  piece.adler = zlib_adler32(1, slot.filtered.get(), n);
  piece.filtered_bytes = n;
  piece.stream.clear();
  // Only the piece holding the last row ends with a final block.
  slot.deflater.deflate_piece({slot.filtered.get(), n}, y1 == image.height ? PieceEnd::Final : PieceEnd::Flush,
                              piece.stream);
  piece.stream_crc = png_crc(piece.stream.data(), piece.stream.size());
}

Result<void, std::string> MattePngWriter::encode_into(std::uint32_t width, std::uint32_t height,
                                                      std::span<const std::uint8_t> pixels,
                                                      std::vector<std::uint8_t>& file) {
  if (width == 0) return fail(std::string("Zero width not allowed"));
  if (height == 0) return fail(std::string("Zero height not allowed"));
  if (width > kPngMaxLength || height > kPngMaxLength)
    return fail(std::string("Image dimensions exceed the PNG limit"));
  if (pixels.size() != std::uint64_t{width} * height) return fail(std::string("Wrong data size"));

  try {
    Image image{pixels.data(), std::size_t{width} + 1, height, 0};
    // Width 1919 gives stride 1920 and 131072 / 1920 = 68 rows a piece; a row longer than
    // kPieceBytes still gets a piece of its own.
    image.piece_rows = std::max<std::size_t>(1, kPieceBytes / image.stride);
    const std::size_t count = (image.height + image.piece_rows - 1) / image.piece_rows;
    // Entries past `count` keep stale data from larger images but are never read.
    if (pieces_.size() < count) pieces_.resize(count);
    pool_.run(count, [&](std::size_t index, std::size_t slot) { compress_piece(index, slot, image); });
    join_pieces(width, height, count, file);
  } catch (const std::bad_alloc&) {
    return fail(std::string("out of memory"));
  }
  return {};
}

void MattePngWriter::join_pieces(std::uint32_t width, std::uint32_t height, std::size_t count,
                                 std::vector<std::uint8_t>& file) const {
  // The zlib stream: header, the pieces in order, Adler-32 of all filtered rows.
  // With one IDAT chunk, its CRC comes from the pieces' own, taken on their threads.
  std::uint32_t adler = 1;
  // A chunk's CRC covers its type and then its data, so the running CRC starts over "IDAT" and the
  // zlib header.
  std::uint32_t crc = png_crc(kZlibHeader, 2, png_crc(reinterpret_cast<const std::uint8_t*>("IDAT"), 4));
  std::vector<std::span<const std::uint8_t>> parts;
  parts.reserve(count + 2);
  parts.emplace_back(kZlibHeader, 2);
  for (std::size_t i = 0; i < count; ++i) {
    const Piece& piece = pieces_[i];
    adler = static_cast<std::uint32_t>(adler32_combine(adler, piece.adler, static_cast<z_off_t>(piece.filtered_bytes)));
    // crc32_combine needs the byte length of the part being appended.
    crc = static_cast<std::uint32_t>(crc32_combine(crc, piece.stream_crc, static_cast<z_off_t>(piece.stream.size())));
    parts.emplace_back(piece.stream.data(), piece.stream.size());
  }
  std::uint8_t trailer[4];
  // zlib stores its Adler-32 trailer big-endian, and that trailer still belongs to the IDAT data,
  // hence the CRC update.
  put_be32(trailer, adler);
  crc = png_crc(trailer, 4, crc);
  parts.emplace_back(trailer, 4);
  put_gray8_png(width, height, parts, crc, file);
}

Result<std::vector<std::uint8_t>, std::string> MattePngWriter::encode(std::uint32_t width, std::uint32_t height,
                                                                      std::span<const std::uint8_t> pixels) {
  std::vector<std::uint8_t> file;
  auto done = encode_into(width, height, pixels, file);
  if (!done) return fail(std::move(done.error()));
  return file;
}

FrameResult<std::uint64_t> MattePngWriter::write(const std::filesystem::path& path, std::uint32_t width,
                                                 std::uint32_t height, std::span<const std::uint8_t> pixels) {
  // Checked before any temp file exists, so a bad size reports the path and the expected count.
  const std::uint64_t want = std::uint64_t{width} * height;
  if (pixels.size() != want) return fail(FrameError(FrameError::MatteSize{path, width, height, pixels.size(), want}));

  const std::size_t name_max = name_max_in(path.parent_path());
  auto created = OwnTempFile::create([&](int) { return matte_temp_path(path, temp_token_(), name_max); });
  if (!created) return fail(io_error_at(created.error().path, OsError::from_errno(created.error().error)));
  OwnTempFile& temp = *created;

  // file_ keeps its capacity across writes.
  auto encoded = encode_into(width, height, pixels, file_);
  if (!encoded) return fail(FrameError(FrameError::Decode{temp.path(), "PNG", std::move(encoded.error())}));
  if (const int err = temp.write_all(file_.data(), file_.size()))
    return fail(io_error_at(temp.path(), OsError::from_errno(err)));

  struct stat st {};
  // The size returned is read from the open descriptor after the full write.
  if (::fstat(temp.fd(), &st) != 0) return fail(io_error_at(temp.path(), OsError::last()));
  if (const int err = temp.close()) return fail(io_error_at(temp.path(), OsError::from_errno(err)));
  // The target is replaced only after writing and closing have both succeeded.
  if (const int err = temp.rename_onto(path)) return fail(io_error_at(path, OsError::from_errno(err)));
  return static_cast<std::uint64_t>(st.st_size);
}

std::filesystem::path matte_temp_path(const std::filesystem::path& path, std::string_view token, std::size_t name_max) {
  std::filesystem::path png = path;
  // The temp name derives from the .png form of the path plus ".<token>.part", fitted by
  // fitted_temp_name to name_max.
  png.replace_extension("png");
  return png.parent_path() /
         fitted_temp_name(png.filename().native(), std::string(".").append(token).append(".part"), name_max);
}

Result<std::vector<std::uint8_t>, std::string> encode_matte_png(std::uint32_t width, std::uint32_t height,
                                                                std::span<const std::uint8_t> pixels) {
  // A one-thread writer made per call, so no scratch outlives it.
  return MattePngWriter(1).encode(width, height, pixels);
}

FrameResult<std::uint64_t> write_matte_png(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                                           std::span<const std::uint8_t> pixels) {
  return MattePngWriter(1).write(path, width, height, pixels);
}

}  // namespace tvx
