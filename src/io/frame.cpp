/*
 * Implements the shared frame I/O types: OsError built from errno or from text, with its kind and
 * debug renderings; Format chosen by a path's extension; and FrameError's message and debug texts.
 * Extension parsing trims the native path string down to its file name before comparing
 * case-insensitively. Both FrameError renderings are std::visit over its variant with one visitor
 * struct each, so a new variant needs an overload in both MessageOf and DebugOf.
 */
#include "io/frame.h"

#include <cerrno>
#include <cstring>

#include "platform/text.h"

namespace tvx {

OsError OsError::from_errno(int code) { return OsError{code, {}}; }
OsError OsError::last() { return from_errno(errno); }
OsError OsError::other(std::string text) { return OsError{0, std::move(text)}; }
// Code 0 means the open failed without a system error, so the error's own text is kept instead.
OsError OsError::of(const OpenFileError& error) {
  return error.code != 0 ? from_errno(error.code) : other(error.text());
}

std::string OsError::message() const { return code != 0 ? os_error_text(code) : text; }

std::string_view OsError::kind() const {
  // EACCES and EPERM both map to PermissionDenied. Code 0 is Other, and any errno not listed here
  // is Uncategorized.
  switch (code) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case EEXIST: return "AlreadyExists";
    case EINTR: return "Interrupted";
    case EINVAL: return "InvalidInput";
    case EISDIR: return "IsADirectory";
    case ENOTDIR: return "NotADirectory";
    case ENOSPC: return "StorageFull";
    case EROFS: return "ReadOnlyFilesystem";
    case EPIPE: return "BrokenPipe";
    case EXDEV: return "CrossesDevices";
    case ENOTEMPTY: return "DirectoryNotEmpty";
    case ENAMETOOLONG: return "InvalidFilename";
    case EFBIG: return "FileTooLarge";
    case ENOMEM: return "OutOfMemory";
    case EBUSY: return "ResourceBusy";
    case EAGAIN: return "WouldBlock";
    default: return code == 0 ? "Other" : "Uncategorized";
  }
}

std::string OsError::debug() const {
  // A code-less error renders as Custom with its stored text, and no system message is looked up.
  if (code == 0) return DebugFields("Custom").add("kind", "Other").text("error", text).done();
  return DebugFields("Os")
      .add("code", std::to_string(code))
      .add("kind", kind())
      .text("message", os_error_message(code))
      .done();
}

std::optional<Format> Format::from_extension(std::string_view ext) {
  // Only ASCII case is folded, so "PNG" and "Jpeg" match. The argument must already be the bare
  // extension, without its dot.
  if (equal_ascii_fold(ext, "png")) return Format(Png);
  if (equal_ascii_fold(ext, "jpg") || equal_ascii_fold(ext, "jpeg")) return Format(Jpeg);
  if (equal_ascii_fold(ext, "exr")) return Format(Exr);
  return std::nullopt;
}

const char* Format::label() const {
  switch (kind) {
    case Png: return "PNG";
    case Jpeg: return "JPEG";
    case Exr: return "EXR";
  }
  // Reached only for a kind value outside the three enumerators, which is labelled PNG.
  return "PNG";
}

std::string extension_text(const std::filesystem::path& path) {
  // The last component, ignoring trailing separators and "." components, the way a
  // file name is read off a path; ".." and a bare root have no file name.
  std::string_view s = path.native();
  // For example, "a/b.tar.gz/." loses its "." component and then its trailing slash, leaving the
  // name "b.tar.gz" and the extension "gz".
  for (;;) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    if (s == ".") return {};
    if (s.size() >= 2 && s.substr(s.size() - 2) == "/.") {
      s.remove_suffix(1);
      continue;
    }
    break;
  }
  const std::size_t slash = s.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? s : s.substr(slash + 1);
  // A path that trims to nothing, such as "/", leaves an empty name here.
  if (name.empty() || name == "..") return {};
  const std::size_t dot = name.rfind('.');
  // A leading dot alone, as in ".bashrc", gives no extension, while "a.b." gives an empty one.
  if (dot == std::string_view::npos || dot == 0) return {};
  return lossy_utf8(name.substr(dot + 1));
}

Result<Format, FrameError> Format::of_path(const std::filesystem::path& path) {
  std::string ext = extension_text(path);
  // The extension text is carried into the error, so a path with no extension also fails as
  // UnknownExtension, with an empty ext.
  if (auto f = from_extension(ext)) return *f;
  return fail(FrameError(FrameError::UnknownExtension{path, std::move(ext)}));
}

FrameError io_error_at(const std::filesystem::path& path, OsError source) {
  return FrameError::Io{path, std::move(source)};
}

namespace {

struct MessageOf {
  std::string operator()(const FrameError::Io& e) const { return path_text(e.path) + ": " + e.source.message(); }
  std::string operator()(const FrameError::Decode& e) const {
    return path_text(e.path) + ": not a readable " + e.format + " image: " + e.message;
  }
  std::string operator()(const FrameError::UnknownExtension& e) const {
    return path_text(e.path) + ": " + quoted_form(e.ext) + " is not a format Veltrask extracts; " +
           std::string(kExpectedFormats);
  }
  // For example, a 4x2 matte with want 24 and got 20 reads "matte is 20 bytes, but 4x2 needs 24".
  std::string operator()(const FrameError::MatteSize& e) const {
    return path_text(e.path) + ": matte is " + std::to_string(e.got) + " bytes, but " + std::to_string(e.width) + "x" +
           std::to_string(e.height) + " needs " + std::to_string(e.want);
  }
};

struct DebugOf {
  std::string operator()(const FrameError::Io& e) const {
    return DebugFields("Io").path("path", e.path).add("source", e.source.debug()).done();
  }
  std::string operator()(const FrameError::Decode& e) const {
    return DebugFields("Decode").path("path", e.path).text("format", e.format).text("message", e.message).done();
  }
  std::string operator()(const FrameError::UnknownExtension& e) const {
    return DebugFields("UnknownExtension").path("path", e.path).text("ext", e.ext).done();
  }
  std::string operator()(const FrameError::MatteSize& e) const {
    return DebugFields("MatteSize")
        .path("path", e.path)
        .num("width", e.width)
        .num("height", e.height)
        .num("got", e.got)
        .num("want", e.want)
        .done();
  }
};

}  // namespace

// std::visit selects the overload for the held variant, so a variant without one fails to compile
// rather than at run time.
std::string FrameError::message() const { return std::visit(MessageOf{}, value); }
std::string FrameError::debug() const { return std::visit(DebugOf{}, value); }

}  // namespace tvx
