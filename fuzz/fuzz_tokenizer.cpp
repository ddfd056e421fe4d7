// tokenizer.json loading, then encoding with what loaded. The input is the JSON,
// optionally followed by a NUL byte and the text to encode (else a few fixed texts).
// Loading gives a tokenizer or an error, never a crash or an exception; an encoding
// has one id, one mask flag and one text per token.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tokenizer/tokenizer.h"

namespace {

void check_encoding(const tvx::Tokenizer& t, std::string_view text, bool special) {
  auto e = t.encode(text, special);
  if (!e) {
    if (e.error().empty()) std::abort();
    return;
  }
  if (e->attention_mask.size() != e->ids.size() || e->tokens.size() != e->ids.size()) std::abort();
  for (const std::uint32_t flag : e->attention_mask) {
    if (flag != 1) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view json = input.substr(0, nul);
  auto t = tvx::Tokenizer::from_json(json);
  if (!t) {
    if (t.error().empty()) std::abort();
    return 0;
  }
  if (nul != std::string_view::npos) {
    const std::string_view text = input.substr(nul + 1);
    check_encoding(*t, text, false);
    check_encoding(*t, text, true);
  } else {
    for (const char* text : {"a person", "Cat, dog!  don't  42", "caf\u00e9 \u4e2d <|endoftext|>", ""}) {
      check_encoding(*t, text, true);
    }
  }
  (void)t->vocabulary(true);
  (void)t->token_to_id("a");
  return 0;
}
