// Unicode helpers, the byte-level alphabet and the regular expressions of the tokenizer.
#define ONIG_ESCAPE_UCHAR_COLLISION 1
#include <oniguruma.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <array>
#include <mutex>

#include "platform/text.h"
#include "tokenizer/parts.h"

namespace tvx::tok {

Error too_deep(const char* what) {
  return Error("Sequence ") + what + "s nest deeper than " + std::to_string(kMaxComponentNesting) + " levels";
}

// An amount above what is left fails and marks the whole limit as used; the error names the input
// size and the limit. Otherwise the amount is added to the running total.
Result<void, Error> Budget::charge(std::size_t amount, const char* step) {
  if (amount > left()) {
    used_ = limit_;
    return fail(Error(step) + " grows the encoding of " + std::to_string(input_) + " bytes of text past " +
                std::to_string(limit_) + " bytes and tokens");
  }
  used_ += amount;
  return {};
}

// Returns a reference to one static null for non-objects and missing keys, so callers can chain
// lookups and test is_null without copying, and the reference stays valid.
const Json& member(const Json& json, const char* key) {
  static const Json null_value;
  if (!json.is_object()) return null_value;
  const auto it = json.find(key);
  return it == json.end() ? null_value : *it;
}

bool valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = next_code_point(text, pos);
    // A genuine U+FFFD takes three bytes; a one-byte step means an invalid sequence.
    if (c == 0xFFFD && pos - start != 3) return false;
  }
  return true;
}

std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  // Every code point takes at least one byte, so the byte count bounds the result size.
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) out.push_back(next_code_point(text, pos));
  return out;
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }
bool is_alphabetic(char32_t c) { return u_isUAlphabetic(static_cast<UChar32>(c)); }
// Decimal digits, letter numbers and other numbers all count as numeric.
bool is_numeric(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER: return true;
    default: return false;
  }
}

std::string lower_each_char(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = next_code_point(text, pos);
    // ASCII is lowered by hand: 'A' plus 32 is 'a', and other ASCII bytes pass unchanged.
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      continue;
    }
    if (c == 0xFFFD && pos - start != 3) {  // keep stray bytes as they are
      out.append(text.substr(start, pos - start));
      continue;
    }
    // A lone character has no casing context, so this is the plain full mapping.
    icu::UnicodeString one(static_cast<UChar32>(c));
    one.toLower(icu::Locale::getRoot());
    one.toUTF8String(out);
  }
  return out;
}

// --- Byte-level alphabet: printable bytes stand for themselves, the others take
// the code points from U+0100 upwards in byte order.

namespace {

// Built once: to_char gives each byte's character in the alphabet and to_utf8 that character's
// UTF-8, so encoding is one lookup per byte.
struct ByteTable {
  std::array<char32_t, 256> to_char{};
  std::array<std::string, 256> to_utf8{};
  ByteTable() {
    char32_t next = 0x100;
    for (int b = 0; b < 256; ++b) {
      // The bytes outside these ranges are 0x00–0x20, 0x7F–0xA0 and 0xAD, 68 in all, so they take
      // U+0100 through U+0143 in ascending byte order; byte 0x00 gets U+0100 and byte 0x20 gets
      // U+0120.
      const bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE);
      to_char[b] = printable ? static_cast<char32_t>(b) : next++;
      append_utf8(to_utf8[b], to_char[b]);
    }
  }
};

const ByteTable& byte_table() {
  // A function-local static, built on first use; C++ makes that initialization thread-safe.
  static const ByteTable table;
  return table;
}

}  // namespace

char32_t byte_to_char(std::uint8_t byte) { return byte_table().to_char[byte]; }

std::optional<std::uint8_t> char_to_byte(char32_t c) {
  // These are the same printable ranges as in ByteTable; they map to themselves.
  if ((c >= 0x21 && c <= 0x7E) || (c >= 0xA1 && c <= 0xAC) || (c >= 0xAE && c <= 0xFF)) {
    return static_cast<std::uint8_t>(c);
  }
  // Only the 68 codes given to non-printable bytes lie in this range; the linear search finds the
  // byte whose entry equals c.
  if (c >= 0x100 && c <= 0x143) {
    const auto& t = byte_table().to_char;
    for (int b = 0; b < 256; ++b) {
      if (t[b] == c) return static_cast<std::uint8_t>(b);
    }
  }
  // Any other code point, such as U+0000–U+0020 or U+0144 and above, stands for no byte.
  return std::nullopt;
}

std::string byte_level_encode(std::string_view text) {
  const auto& t = byte_table().to_utf8;
  std::string out;
  // Every character of the alphabet is below U+0144, so each byte becomes one or two UTF-8 bytes
  // and twice the input size is an upper bound.
  out.reserve(text.size() * 2);
  for (const char ch : text) out += t[static_cast<unsigned char>(ch)];
  return out;
}

// --- Regular expressions ----------------------------------------------------

struct Regex::Compiled {
  // Regex holds this through a shared_ptr, so copies of a Regex share one compiled regex, freed
  // with the last copy.
  regex_t* regex = nullptr;
  ~Compiled() {
    if (regex) onig_free(regex);
  }
};

namespace {

void init_oniguruma() {
  static std::once_flag once;
  // Oniguruma is initialized for UTF-8 once per process, before the first compile; concurrent
  // first compiles wait on call_once.
  std::call_once(once, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
  });
}

}  // namespace

Result<Regex, Error> Regex::compile(std::string_view pattern) {
  init_oniguruma();
  auto compiled = std::make_shared<Compiled>();
  OnigErrorInfo info{};
  const auto* begin = reinterpret_cast<const OnigUChar*>(pattern.data());
  const int rc = onig_new(&compiled->regex, begin, begin + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                          ONIG_SYNTAX_DEFAULT, &info);
  if (rc != ONIG_NORMAL) {
    // Cleared so the destructor of Compiled frees nothing.
    compiled->regex = nullptr;
    OnigUChar text[ONIG_MAX_ERROR_MESSAGE_LEN] = {};
    onig_error_code_to_str(text, rc, &info);
    return fail(Error("invalid regular expression ") + quoted_form(pattern) + ": " +
                reinterpret_cast<const char*>(text));
  }
  Regex regex;
  regex.compiled_ = std::move(compiled);
  return regex;
}

std::vector<Span> Regex::find_all(std::string_view text) const {
  std::vector<Span> out;
  OnigRegion* region = onig_region_new();
  const auto* str = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = str + text.size();
  std::size_t start = 0;
  // The bound is inclusive, so a pattern that can match the empty string is also tried at the very
  // end of the text.
  while (start <= text.size()) {
    const int rc = onig_search(compiled_->regex, str, end, str + start, end, region, ONIG_OPTION_NONE);
    if (rc < 0) break;  // no match (or a search failure, which finds nothing more)
    const auto b = static_cast<std::size_t>(region->beg[0]);
    const auto e = static_cast<std::size_t>(region->end[0]);
    if (e > b) {
      out.push_back({b, e});
      // The search resumes at the end of a non-empty match, so the matches never overlap.
      start = e;
    } else {
      // An empty match cuts nothing; step over one whole character.
      if (b >= text.size()) break;
      std::size_t next = b;
      // Steps forward by one code point rather than one byte, so the search never resumes inside a
      // multi-byte character.
      next_code_point(text, next);
      start = next;
    }
    // The one region is reused for every search and freed once after the loop.
    onig_region_clear(region);
  }
  onig_region_free(region, 1);
  return out;
}

Result<Pattern, Error> Pattern::from_json(const Json& json) {
  Pattern p;
  // String is checked before Regex, so an object holding both is read as a literal.
  if (json.is_object() && json.contains("String") && json["String"].is_string()) {
    p.literal_ = json["String"].get<std::string>();
    return p;
  }
  if (json.is_object() && json.contains("Regex") && json["Regex"].is_string()) {
    auto re = Regex::compile(json["Regex"].get<std::string>());
    if (!re) return fail(re.error());
    p.regex_ = std::move(*re);
    return p;
  }
  return fail(Error("a pattern must be {\"String\": ...} or {\"Regex\": ...}"));
}

std::vector<Span> Pattern::find_all(std::string_view text) const {
  if (regex_) return regex_->find_all(text);
  std::vector<Span> out;
  // An empty literal matches nothing instead of matching at every position.
  if (literal_.empty()) return out;
  std::size_t pos = 0;
  // Matches are found left to right without overlap: "aa" in "aaa" matches only at offset 0.
  while ((pos = text.find(literal_, pos)) != std::string_view::npos) {
    out.push_back({pos, pos + literal_.size()});
    pos += literal_.size();
  }
  return out;
}

}  // namespace tvx::tok
