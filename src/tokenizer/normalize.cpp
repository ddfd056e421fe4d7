// Normalizers: NFC/NFD/NFKC/NFKD, Replace, Lowercase, Strip and Sequence.
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "platform/text.h"
#include "tokenizer/parts.h"

namespace tvx::tok {
namespace {

// The step name that budget errors report for every normalizer.
constexpr const char* kStep = "the normalizer";

// A step whose output is at most a few times its input, charged once it is made.
template <class F>
Normalizer charged(F step) {
  // The step runs unmetered and its whole output is charged at once, so this suits only steps
  // whose output is bounded by a small multiple of their input.
  return [step = std::move(step)](std::string_view text, Budget& budget) -> Result<std::string, Error> {
    std::string out = step(text);
    if (auto ok = budget.charge(out.size(), kStep); !ok) return fail(ok.error());
    return out;
  };
}

Result<Normalizer, Error> unicode_form(const std::string& type) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = nullptr;
  // The instance is fetched once, at load time. A type other than these four leaves n null and
  // fails below.
  if (type == "NFC") n = icu::Normalizer2::getNFCInstance(status);
  if (type == "NFD") n = icu::Normalizer2::getNFDInstance(status);
  if (type == "NFKC") n = icu::Normalizer2::getNFKCInstance(status);
  if (type == "NFKD") n = icu::Normalizer2::getNFKDInstance(status);
  if (!n || U_FAILURE(status)) return fail(Error("Unicode normalisation ") + type + " is not available");
  return charged([n](std::string_view text) {
    UErrorCode st = U_ZERO_ERROR;
    const auto in = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // Text that is already normalised is returned as given, skipping the conversion back to UTF-8.
    if (n->isNormalized(in, st) && U_SUCCESS(st)) return std::string(text);
    st = U_ZERO_ERROR;
    const icu::UnicodeString out = n->normalize(in, st);
    std::string bytes;
    // If normalisation fails, the input passes through unchanged instead of producing an error.
    if (U_FAILURE(st)) return std::string(text);
    out.toUTF8String(bytes);
    return bytes;
  });
}

// Strips white space by code point, so multibyte white space is removed whole.
std::string strip(std::string_view text, bool left, bool right) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  if (left) {
    while (begin < end) {
      std::size_t pos = begin;
      if (!is_white_space(next_code_point(text, pos))) break;
      begin = pos;
    }
  }
  if (right) {
    while (end > begin) {
      std::size_t start = end - 1;
      while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
      std::size_t pos = start;
      if (!is_white_space(next_code_point(text, pos))) break;
      end = start;
    }
  }
  // Text that is all white space, with both sides stripped, leaves begin equal to end and gives an
  // empty string.
  return std::string(text.substr(begin, end - begin));
}

bool flag(const Json& json, const char* key, bool fallback) {
  const auto it = json.find(key);
  // A missing or non-boolean member takes the fallback, so Strip strips both sides by default.
  return it != json.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

}  // namespace

Result<Normalizer, Error> load_normalizer(const Json& json, int depth) {
  // A null normalizer loads as an empty function, which a Sequence drops.
  if (json.is_null()) return Normalizer();
  if (!json.is_object() || !json.contains("type") || !json["type"].is_string()) {
    return fail(Error("a normalizer has no type"));
  }
  const std::string type = json["type"].get<std::string>();
  if (type == "NFC" || type == "NFD" || type == "NFKC" || type == "NFKD") return unicode_form(type);
  // Lowercases each character on its own, with no context-dependent mappings.
  if (type == "Lowercase") return charged([](std::string_view t) { return lower_each_char(t); });
  if (type == "Strip") {
    const bool left = flag(json, "strip_left", true);
    const bool right = flag(json, "strip_right", true);
    return charged([left, right](std::string_view t) { return strip(t, left, right); });
  }
  if (type == "Replace") {
    if (!json.contains("pattern")) return fail(Error("Replace normalizer without a pattern"));
    auto pattern = Pattern::from_json(json["pattern"]);
    if (!pattern) return fail(pattern.error());
    if (!json.contains("content") || !json["content"].is_string()) {
      return fail(Error("Replace normalizer without a content"));
    }
    std::string content = json["content"].get<std::string>();
    // The content may be far longer than what it replaces: the output is charged as
    // it grows, not once it is whole.
    return Normalizer([p = std::move(*pattern), content = std::move(content)](
                          std::string_view t, Budget& budget) -> Result<std::string, Error> {
      // Each unmatched gap plus content is charged before it is appended. With 1000-byte content
      // and 100 one-byte matches in a 100-byte input, a fresh budget's limit is 4096 + 32 * 100 =
      // 7296; the eighth charge brings the total to 8000, past that limit, so the step fails after
      // 7000 bytes.
      std::string out;
      std::size_t last = 0;
      for (const Span& m : p.find_all(t)) {
        const std::size_t grown = m.begin - last + content.size();
        if (auto ok = budget.charge(grown, kStep); !ok) return fail(ok.error());
        out.append(t.substr(last, m.begin - last));
        out += content;
        last = m.end;
      }
      // The text after the last match is charged and appended the same way.
      if (auto ok = budget.charge(t.size() - last, kStep); !ok) return fail(ok.error());
      out.append(t.substr(last));
      return out;
    });
  }
  if (type == "Sequence") {
    const auto it = json.find("normalizers");
    if (it == json.end() || !it->is_array()) return fail(Error("Sequence normalizer without normalizers"));
    // Each nested Sequence adds one to depth, so the 65th level of nesting is refused before its
    // steps load.
    if (depth >= kMaxComponentNesting) return fail(too_deep("normalizer"));
    std::vector<Normalizer> steps;
    for (const Json& step : *it) {
      auto n = load_normalizer(step, depth + 1);
      if (!n) return fail(n.error());
      // Empty (null) steps are left out, so running the Sequence never calls an empty function.
      if (*n) steps.push_back(std::move(*n));
    }
    // Each step's output feeds the next, and all steps charge the same budget, so growth adds up
    // across the chain.
    return Normalizer([steps = std::move(steps)](std::string_view t, Budget& budget) -> Result<std::string, Error> {
      std::string text(t);
      for (const auto& step : steps) {
        auto next = step(text, budget);
        if (!next) return fail(next.error());
        text = std::move(*next);
      }
      return text;
    });
  }
  return fail(Error("unsupported normalizer type ") + quoted_form(type));
}

}  // namespace tvx::tok
