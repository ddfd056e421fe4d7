// Prompt-feature files: the text encoder's output for one concept phrase, kept on
// disk so that a model set can run without its text encoder. Two "prompts" folders
// are searched, the models folder's first, then the engine cache's.
//
// File layout, little-endian: "VQPROMPT", version u32 = 1, phrase (u32 length <= 4096,
// UTF-8), text_model (same), rows u32 in 1..4096, cols u32 in 1..65536,
// rows*cols f32 row-major, rows mask bytes (0 false, else true). Name:
// "p_" + FNV-1a 64 of the phrase as 16 lower-case hex digits + ".bin".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/options.h"
#include "platform/result.h"

namespace tvx {

struct PromptFeatures {
  std::string phrase;           // exactly as encoded: case and inner spaces matter
  std::string text_model;       // "<file name>:<size in bytes>" of the encoder; may be empty
  std::vector<float> features;  // rows x cols, row-major
  std::vector<bool> mask;       // one flag per row

  std::size_t rows() const { return mask.size(); }
  std::size_t cols() const { return mask.empty() ? 0 : features.size() / mask.size(); }
};

// The decoder reads a concept's features as text_features [1, 32, 256] and its mask
// as text_mask [1, 32]: features of any other size cannot be decoded.
inline constexpr std::size_t kDecodableRows = 32;
inline constexpr std::size_t kDecodableCols = 256;
bool decodable(const PromptFeatures& features);
// "<n> values with <m> mask flags, but the decoder takes 8192 values with 32 flags".
std::string undecodable_text(const PromptFeatures& features);

inline constexpr std::uint32_t kPromptFileVersion = 1;
// What a prompt file may declare: a phrase and a model name are a line of text, and
// SAM 3's features are 32 x 256. The caps sit far above, so that another model's shape
// still reads and is refused as undecodable by name, while a damaged header is called
// implausible before its sizes are used.
inline constexpr std::uint32_t kPromptMaxString = 4096;
inline constexpr std::uint32_t kPromptMaxRows = 4096;
inline constexpr std::uint32_t kPromptMaxCols = 65536;

// An I/O failure of a prompt file. InvalidData carries one of the format's own texts.
struct PromptFileError {
  enum class Kind { NotFound, InvalidData, UnexpectedEof, InvalidInput, Os };
  Kind kind = Kind::Os;
  std::string message;
  int os_error = 0;  // errno for Os and NotFound, else 0
};

// FNV-1a 64-bit of the phrase bytes.
std::uint64_t phrase_hash(std::string_view phrase);
// "p_<16 hex digits>.bin".
std::string prompt_file_name(std::string_view phrase);

// The models folder's "prompts", then the engine cache's. Never fails.
std::vector<std::filesystem::path> prompt_dirs(const EngineOptions& options);

// The first stored features for the phrase, in folder order, whose phrase matches
// byte for byte, whose text_model is empty, equal to `text_model`, or not asked for,
// and which the decoder can take. Unreadable, damaged or undecodable files are passed
// over silently.
std::optional<PromptFeatures> load_prompt_features(const std::vector<std::filesystem::path>& dirs,
                                                   std::string_view phrase,
                                                   std::optional<std::string_view> text_model = std::nullopt);

// The same lookup, also naming the first file that matched but was passed over as
// undecodable, so that a caller with nothing to encode afresh can say which file to
// replace.
struct PromptLookup {
  std::optional<PromptFeatures> found;
  std::optional<std::filesystem::path> undecodable;
  std::string undecodable_detail;  // undecodable_text of that file's features
};
PromptLookup find_prompt_features(const std::vector<std::filesystem::path>& dirs, std::string_view phrase,
                                  std::optional<std::string_view> text_model = std::nullopt);

Result<PromptFeatures, PromptFileError> read_prompt_file(const std::filesystem::path& path);

// Writes under "<name>.tmp<pid>-<random>", a file of its own (never through a link),
// and renames into place; returns the final path. A failure after the temporary file
// was made removes it.
// Features the reader would refuse (no rows, shape out of bounds, features not
// rows x cols, strings too long or not UTF-8) are refused before anything is written.
Result<std::filesystem::path, PromptFileError> write_prompt_file(const std::filesystem::path& dir,
                                                                 const PromptFeatures& features);

// Reader step: mask bytes to flags, any byte but 0 giving true.
std::vector<bool> bytes_to_mask(const std::uint8_t* bytes, std::size_t count);

// The message of a prompt-file error, as shown to the user.
std::string prompt_file_error_text(const PromptFileError& error);

}  // namespace tvx
