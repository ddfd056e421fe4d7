/*
 * Tokenizer::from_file reads the named file whole, in binary mode so no bytes are translated, and
 * passes the text to from_json. A file that cannot be opened fails with a fixed message that names
 * no path; callers such as load_vocabulary add the path themselves.
 */
#include "engine/tokenizer.h"

#include <fstream>
#include <sstream>

namespace tvx {
namespace tok {
struct Pipeline {};
}  // namespace tok

Result<Tokenizer, std::string> Tokenizer::from_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(std::string("cannot open the file"));
  std::ostringstream text;
  text << in.rdbuf();
  return from_json(text.str());
}

Result<Tokenizer, std::string> Tokenizer::from_json(std::string_view) {
  return fail(std::string("tokenizer not available yet"));
}

Result<Encoding, std::string> Tokenizer::encode(std::string_view, bool) const {
  return fail(std::string("tokenizer not available yet"));
}

std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view) const { return std::nullopt; }

std::vector<std::pair<std::string, std::uint32_t>> Tokenizer::vocabulary(bool) const { return {}; }

}  // namespace tvx
