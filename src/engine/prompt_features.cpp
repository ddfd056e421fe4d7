/*
 * Reads, writes and looks up prompt-feature files in the layout given in the header.
 * write_prompt_file checks the features against the same bounds the reader enforces, builds the
 * whole file little-endian in memory, and moves it into place through a private temporary file.
 * read_prompt_file checks the magic, version, string lengths, UTF-8 and shape, and it compares the
 * declared payload with the bytes left in the file before allocating anything.
 * find_prompt_features hashes the phrase to a single file name, tries that name in each folder in
 * turn, and returns the first file that matches the phrase, the model and the decodable shape.
 */
#include "engine/prompt_features.h"

#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

#include "platform/own_temp_file.h"
#include "platform/regular_file.h"
#include "platform/text.h"
#include "tokenizer/parts.h"

namespace tvx {
namespace {

// These are compared against the file's first 8 bytes; no terminating NUL is written or read.
constexpr char kMagic[8] = {'V', 'Q', 'P', 'R', 'O', 'M', 'P', 'T'};

using Kind = PromptFileError::Kind;

PromptFileError invalid_data(const char* text) { return {Kind::InvalidData, text, 0}; }
PromptFileError invalid_input(const char* text) { return {Kind::InvalidInput, text, 0}; }
// ENOENT becomes NotFound so callers can tell a missing file from other OS failures; the raw code
// is kept either way.
PromptFileError os_error(int error) {
  return {error == ENOENT ? Kind::NotFound : Kind::Os, os_error_text(error), error};
}
// Same mapping as above, for errors reported by std::filesystem.
PromptFileError os_error(const std::error_code& ec) {
  return {ec.value() == ENOENT ? Kind::NotFound : Kind::Os, os_error_text(ec.value()), ec.value()};
}

// Lets File close the stream on every return path of read_prompt_file.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Exact reads from a file whose size is known, so that a declared length can be
// checked against what is really left before anything is allocated for it.
class Reader {
 public:
  Reader(std::FILE* file, std::uint64_t size) : file_(file), size_(size) {}

  // Clamped at zero: if more bytes were read than the size given, the subtraction would otherwise
  // wrap around to a huge value.
  std::uint64_t left() const { return size_ > pos_ ? size_ - pos_ : 0; }

  // pos_ counts the bytes actually read, even on a short read. A short read with the stream's
  // error flag set is an OS error taken from errno; any other short read is UnexpectedEof.
  Result<void, PromptFileError> read(void* out, std::size_t n) {
    const std::size_t got = std::fread(out, 1, n, file_);
    pos_ += got;
    if (got == n) return {};
    if (std::ferror(file_)) return fail(os_error(errno));
    return fail(eof());
  }

  // Lowest byte first: the bytes 01 02 03 04 give 0x04030201.
  Result<std::uint32_t, PromptFileError> u32() {
    unsigned char b[4];
    if (auto r = read(b, 4); !r) return fail(r.error());
    return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
           static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
  }

  static PromptFileError eof() { return {Kind::UnexpectedEof, "failed to fill whole buffer", 0}; }

 private:
  std::FILE* file_;
  std::uint64_t size_;
  std::uint64_t pos_ = 0;
};

// The length is capped before the string is allocated, so a damaged length near 4 billion fails as
// InvalidData instead of causing a huge allocation.
Result<std::string, PromptFileError> read_prompt_string(Reader& in) {
  auto len = in.u32();
  if (!len) return fail(len.error());
  if (*len > kPromptMaxString) return fail(invalid_data("prompt file declares an implausible string length"));
  std::string text(*len, '\0');
  if (auto r = in.read(text.data(), text.size()); !r) return fail(r.error());
  if (!tok::valid_utf8(text)) return fail(invalid_data("prompt file holds text that is not UTF-8"));
  return text;
}

// Lowest byte first, mirroring Reader::u32.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The size must already fit the 4096-byte cap; check_writable ensures this before any bytes are
// built.
void put_string(std::string& out, const std::string& s) {
  put_u32(out, static_cast<std::uint32_t>(s.size()));
  out += s;
}

// What the reader would refuse or misread is refused here, before anything is written.
Result<void, PromptFileError> check_writable(const PromptFeatures& f) {
  // These are the same caps and UTF-8 test the reader applies, so anything that passes here reads
  // back.
  if (f.phrase.size() > kPromptMaxString || f.text_model.size() > kPromptMaxString) {
    return fail(invalid_input("prompt features hold a string longer than 4096 bytes"));
  }
  if (!tok::valid_utf8(f.phrase) || !tok::valid_utf8(f.text_model)) {
    return fail(invalid_input("prompt features hold text that is not UTF-8"));
  }
  // Rows come from the mask length, and cols are derived by division: 8192 values over 32 flags
  // give 256.
  const std::size_t rows = f.rows();
  if (rows == 0 || rows > kPromptMaxRows) return fail(invalid_input("prompt features have an implausible shape"));
  const std::size_t cols = f.features.size() / rows;
  if (cols == 0 || cols > kPromptMaxCols) return fail(invalid_input("prompt features have an implausible shape"));
  // Division truncates, so a remainder is caught here: 8193 values over 32 rows give cols 256, but
  // 256 × 32 is not 8193.
  if (cols * rows != f.features.size()) {
    return fail(invalid_input("prompt features do not hold rows \u00d7 cols values"));
  }
  return {};
}

}  // namespace

// Each byte is taken unsigned so that high bytes do not sign-extend, and it is xored in before the
// multiply, as FNV-1a requires. The product wraps modulo 2^64.
std::uint64_t phrase_hash(std::string_view phrase) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : phrase) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::string prompt_file_name(std::string_view phrase) {
  char hex[17];
  // The hash is zero-padded to 16 digits so every name has the same length; the 17th byte holds
  // snprintf's NUL.
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(phrase_hash(phrase)));
  return std::string("p_") + hex + ".bin";
}

std::vector<std::filesystem::path> prompt_dirs(const EngineOptions& options) {
  // The order matters, because find_prompt_features returns the first match it reaches.
  return {options.models_dir / "prompts", options.engine_cache_dir / "prompts"};
}

std::vector<bool> bytes_to_mask(const std::uint8_t* bytes, std::size_t count) {
  std::vector<bool> mask(count);
  for (std::size_t i = 0; i < count; ++i) mask[i] = bytes[i] != 0;
  return mask;
}

std::string prompt_file_error_text(const PromptFileError& error) { return error.message; }

Result<PromptFeatures, PromptFileError> read_prompt_file(const std::filesystem::path& path) {
  auto opened = open_regular_file(path);
  if (!opened) {
    // An error without an OS code is a refusal by open_regular_file itself, so it is reported as
    // InvalidInput rather than Os.
    if (opened.error().code == 0) return fail(PromptFileError{Kind::InvalidInput, opened.error().text(), 0});
    return fail(os_error(opened.error().code));
  }
  // The descriptor leaves its owner only after fdopen succeeds. On failure the owner still closes
  // it; on success the stream alone closes it, so it is never closed twice.
  File file(::fdopen(opened->fd.get(), "rb"));
  if (!file) return fail(os_error(errno));
  opened->fd.release();  // the stream closes it now
  Reader in(file.get(), opened->size);

  char magic[8];
  if (auto r = in.read(magic, 8); !r) return fail(r.error());
  if (std::memcmp(magic, kMagic, 8) != 0) return fail(invalid_data("not a Tovarenix prompt file"));
  auto version = in.u32();
  if (!version) return fail(version.error());
  if (*version != kPromptFileVersion) {
    return fail(invalid_data("a prompt file from a different version of Tovarenix"));
  }
  PromptFeatures out;
  auto phrase = read_prompt_string(in);
  if (!phrase) return fail(phrase.error());
  out.phrase = std::move(*phrase);
  auto model = read_prompt_string(in);
  if (!model) return fail(model.error());
  out.text_model = std::move(*model);
  auto rows = in.u32();
  if (!rows) return fail(rows.error());
  auto cols = in.u32();
  if (!cols) return fail(cols.error());
  // The shape is checked before it is used in any size, so a damaged header fails as implausible.
  if (*rows < 1 || *rows > kPromptMaxRows || *cols < 1 || *cols > kPromptMaxCols) {
    return fail(invalid_data("prompt file declares an implausible shape"));
  }
  // This is done in 64 bits: 4096 × 65536 × 4 bytes would overflow 32 bits.
  const std::uint64_t count = std::uint64_t{*rows} * *cols;
  // A damaged header must not make us allocate what the file cannot hold.
  if (in.left() < count * 4 + *rows) return fail(Reader::eof());
  std::vector<unsigned char> raw(count * 4);
  if (auto r = in.read(raw.data(), raw.size()); !r) return fail(r.error());
  out.features.resize(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const unsigned char* b = &raw[i * 4];
    const std::uint32_t bits = static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
                               static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
    // bit_cast keeps the exact bits, so NaN payloads and signed zeros read back exactly as they
    // were written.
    out.features[i] = std::bit_cast<float>(bits);
  }
  std::vector<std::uint8_t> mask(*rows);
  if (auto r = in.read(mask.data(), mask.size()); !r) return fail(r.error());
  out.mask = bytes_to_mask(mask.data(), mask.size());
  return out;
}

Result<std::filesystem::path, PromptFileError> write_prompt_file(const std::filesystem::path& dir,
                                                                 const PromptFeatures& features) {
  if (auto ok = check_writable(features); !ok) return fail(ok.error());
  std::error_code ec;
  // create_directories also succeeds when the folder already exists.
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(os_error(ec));
  const std::string name = prompt_file_name(features.phrase);
  const std::filesystem::path final_path = dir / name;

  std::string bytes(kMagic, sizeof kMagic);
  put_u32(bytes, kPromptFileVersion);
  put_string(bytes, features.phrase);
  put_string(bytes, features.text_model);
  // These narrowing casts are safe to rely on because check_writable has already capped rows and
  // cols, and cols divides the values exactly.
  put_u32(bytes, static_cast<std::uint32_t>(features.rows()));
  put_u32(bytes, static_cast<std::uint32_t>(features.cols()));
  bytes.reserve(bytes.size() + features.features.size() * 4 + features.rows());
  for (const float v : features.features) put_u32(bytes, std::bit_cast<std::uint32_t>(v));
  for (const bool flag : features.mask) bytes += static_cast<char>(flag ? 1 : 0);

  // Private to this writer and never through a link: a file or link already at a
  // temporary name (another writer's, a planted one) only makes it try another name.
  auto created = OwnTempFile::create([&](int) { return dir / (name + ".tmp" + temp_name_token()); });
  if (!created) return fail(os_error(created.error().error));
  OwnTempFile& temp = *created;
  // The file is written, synced and closed before the rename, so the final name is only given to a
  // file whose full content was written. Each step stops at its first error.
  if (const int err = temp.write_all(bytes.data(), bytes.size())) return fail(os_error(err));
  if (const int err = temp.sync()) return fail(os_error(err));
  if (const int err = temp.close()) return fail(os_error(err));
  if (const int err = temp.rename_onto(final_path)) return fail(os_error(err));
  return final_path;
}

// The file must hold exactly 32 flags and 8192 values; since rows is the mask length, this also
// forces cols to be 256.
bool decodable(const PromptFeatures& f) {
  return f.mask.size() == kDecodableRows && f.features.size() == kDecodableRows * kDecodableCols;
}

std::string undecodable_text(const PromptFeatures& f) {
  return std::to_string(f.features.size()) + " values with " + std::to_string(f.mask.size()) +
         " mask flags, but the decoder takes " + std::to_string(kDecodableRows * kDecodableCols) + " values with " +
         std::to_string(kDecodableRows) + " flags";
}

PromptLookup find_prompt_features(const std::vector<std::filesystem::path>& dirs, std::string_view phrase,
                                  std::optional<std::string_view> text_model) {
  // Each phrase maps to one file name, so folders are probed for that single name rather than
  // scanned.
  const std::string name = prompt_file_name(phrase);
  PromptLookup lookup;
  for (const auto& dir : dirs) {
    auto read = read_prompt_file(dir / name);
    // Unreadable files are skipped, and so are hash collisions, where the stored phrase differs
    // from the one asked for.
    if (!read || read->phrase != phrase) continue;
    // An empty stored text_model matches any requested model.
    if (text_model && !read->text_model.empty() && read->text_model != *text_model) continue;
    if (!decodable(*read)) {
      // Kept, it would break every run of this phrase at its first frame.
      if (!lookup.undecodable) {
        lookup.undecodable = dir / name;
        lookup.undecodable_detail = undecodable_text(*read);
      }
      continue;
    }
    // A decodable match returns at once, even when an earlier folder held an undecodable one,
    // which stays noted in the result.
    lookup.found = std::move(*read);
    return lookup;
  }
  return lookup;
}

std::optional<PromptFeatures> load_prompt_features(const std::vector<std::filesystem::path>& dirs,
                                                   std::string_view phrase,
                                                   std::optional<std::string_view> text_model) {
  // Discards the undecodable note and keeps only the features found, if any.
  return find_prompt_features(dirs, phrase, text_model).found;
}

}  // namespace tvx
