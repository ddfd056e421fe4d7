/*
 * Reads one frame by its file extension. EXR goes straight to read_exr. PNG and JPEG files are
 * read whole into the reused file buffer and then decoded from memory by decode_into, which turns
 * any exception into a Decode error. PNG is tried with the direct decoder first; when it declines
 * the file, libpng decodes the same bytes.
 */
#include "io/read.h"

#include <cerrno>
#include <exception>
#include <new>
#include <utility>

#include "io/frame_decode.h"
#include "io/jpeg_libjpeg.h"
#include "io/png_libpng.h"
#include "io/whole_file.h"

namespace tvx {
namespace {

// decode_frame, decoding into `rgb`'s storage; PNG with the direct decoder first when
// it is given its buffers.
FrameResult<Frame> decode_into(const std::filesystem::path& path, Format format, std::span<const std::uint8_t> bytes,
                               std::vector<std::uint8_t>&& rgb, PngDirectBuffers* direct) {
  try {
    switch (format) {
      case Format::Png:
        if (direct) {
          // rgb is passed by lvalue because the direct decoder takes its storage only on success,
          // so on a declined file the same storage still reaches libpng.
          if (auto frame = decode_png_direct(bytes, *direct, rgb)) return std::move(*frame);
        }
        return decode_png_libpng(path, bytes, std::move(rgb));
      case Format::Jpeg: return decode_jpeg(path, bytes, std::move(rgb));
      // EXR falls through to the "not decodable from memory" Decode error.
      case Format::Exr: break;
    }
    return fail(decode_error(path, format, "not decodable from memory"));
  } catch (const std::bad_alloc&) {
    return fail(decode_error(path, format, "out of memory"));
  } catch (const std::exception& e) {
    return fail(decode_error(path, format, e.what()));
  }
}

}  // namespace

FrameResult<Frame> decode_frame(const std::filesystem::path& path, Format format, std::span<const std::uint8_t> bytes,
                                PngDecoder png) {
  PngDirectBuffers direct;
  // Buffers are fresh for each call; a null pointer skips the direct decoder entirely.
  return decode_into(path, format, bytes, {}, png == PngDecoder::Direct ? &direct : nullptr);
}

FrameResult<Frame> read_frame(const std::filesystem::path& path, bool legacy_exr_normalize, InputColorSpace color_space,
                              ReadBuffers& buffers) {
  auto format = Format::of_path(path);
  if (!format) return fail(std::move(format.error()));
  if (*format == Format::Exr) {
    return read_exr(path, legacy_exr_normalize, color_space, std::move(buffers.rgb), buffers.exr);
  }
  // Starting with an ENOMEM error means a caught bad_alloc leaves this Io error as the result.
  FrameResult<std::size_t> size = fail(io_error_at(path, OsError::from_errno(ENOMEM)));
  try {
    size = read_whole_file(path, *format, buffers);
  } catch (const std::bad_alloc&) {
    // A file too large to hold in memory; reported as the OS would.
  }
  if (!size) return fail(std::move(size.error()));
  return decode_into(path, *format, {buffers.file.get(), *size}, std::move(buffers.rgb), &buffers.png);
}

FrameResult<Frame> read_frame(const std::filesystem::path& path, bool legacy_exr_normalize,
                              InputColorSpace color_space) {
  ReadBuffers once;
  return read_frame(path, legacy_exr_normalize, color_space, once);
}

}  // namespace tvx
