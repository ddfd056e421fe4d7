// The data every frame reader and the matte writer share: the decoded RGB8 Frame,
// the input Format chosen by file-name extension alone, and FrameError, the one
// error type of frame I/O (its messages are shown to the user verbatim).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/regular_file.h"
#include "platform/result.h"
#include "platform/variant_error.h"

namespace tvx {

// A decoded input frame: width * height * 3 bytes, rows top to bottom, R G B.
struct Frame {
  std::vector<std::uint8_t> rgb;
  std::uint64_t file_bytes = 0;  // PNG/JPEG: bytes read; EXR: size on disk
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// An operating-system I/O error: the errno value (0 when the failure came from
// somewhere other than a system call) and, for those, a text of its own.
struct OsError {
  int code = 0;
  std::string text;  // only when code == 0

  static OsError from_errno(int code);
  static OsError last();  // from the current errno
  static OsError other(std::string text);
  // A failed open_regular_file: its errno, or its own text for a file of another kind.
  static OsError of(const OpenFileError& error);

  // "<system message> (os error N)", or the text of a code-less error.
  std::string message() const;
  // `Os { code: 2, kind: NotFound, message: "..." }` or `Custom { kind: Other, error: "..." }`.
  std::string debug() const;
  // Coarse classification of the code: "NotFound", "PermissionDenied", ..., "Other".
  std::string_view kind() const;
};

struct FrameError;

struct Format {
  enum Kind : std::uint8_t { Png = 0, Jpeg = 1, Exr = 2 };
  Kind kind;

  constexpr Format(Kind k) : kind(k) {}             // NOLINT: implicit by design
  constexpr operator Kind() const { return kind; }  // NOLINT: so switch/== work

  // ASCII-case-insensitive: "png" -> Png, "jpg"/"jpeg" -> Jpeg, "exr" -> Exr, else nothing.
  static std::optional<Format> from_extension(std::string_view ext);
  // By the path's extension; touches no file. Fails only with UnknownExtension.
  static Result<Format, FrameError> of_path(const std::filesystem::path& path);
  // "PNG", "JPEG" or "EXR": the format text of a Decode error.
  const char* label() const;
};

// How a message that refuses a file name's extension lists the formats there are.
inline constexpr std::string_view kExpectedFormats = "expected .png, .jpg or .exr";

// The extension of a path's file name as text (invalid Unicode as U+FFFD): after the
// last "."; empty when there is none or the only "." leads the name.
std::string extension_text(const std::filesystem::path& path);

// The variants of FrameError, apart so that FrameError can name them in its base.
struct FrameErrorVariants {
  struct Io {
    std::filesystem::path path;
    OsError source;
  };
  struct Decode {
    std::filesystem::path path;
    std::string format;  // "PNG", "JPEG" or "EXR"
    std::string message;
  };
  struct UnknownExtension {
    std::filesystem::path path;
    std::string ext;
  };
  struct MatteSize {
    std::filesystem::path path;
    std::uint32_t width;
    std::uint32_t height;
    std::size_t got;
    std::uint64_t want;
  };

  using Base = VariantError<Io, Decode, UnknownExtension, MatteSize>;
};

struct FrameError : FrameErrorVariants, FrameErrorVariants::Base {
  using Base::Base;

  // The user-facing message: no prefix, no trailing line break.
  std::string message() const;
  // Variant name and fields: `Decode { path: "...", format: "PNG", message: "..." }`.
  std::string debug() const;
};

// Io with an owned copy of the path.
FrameError io_error_at(const std::filesystem::path& path, OsError source);

template <class T>
using FrameResult = Result<T, FrameError>;

}  // namespace tvx
