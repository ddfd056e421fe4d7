// Loading a tokenizer.json file, added tokens, post-processors, and encoding.
#include "tokenizer/tokenizer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>

#include "platform/regular_file.h"
#include "platform/text.h"
#include "tokenizer/parts.h"

namespace tvx {
namespace tok {
namespace {

bool flag(const Json& json, const char* key, bool fallback) {
  const auto it = json.find(key);
  return it != json.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// Word characters for single_word tokens: underscore, letters and numbers.
bool is_word_char(char32_t c) { return c == U'_' || is_alphabetic(c) || is_numeric(c); }

// Needs pos above zero; walks back over continuation bytes (10xxxxxx) to the start of the
// character that ends at pos and decodes it.
char32_t char_before(std::string_view text, std::size_t pos) {
  std::size_t start = pos - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return next_code_point(text, start);
}

// The same walk as char_before, returning the start offset, so lstrip can step back one whole
// character at a time.
std::size_t char_start_before(std::string_view text, std::size_t pos) {
  std::size_t start = pos - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return start;
}

constexpr const char* kPostStep = "the post-processor";

// Accepts only a two-element [text, id] array whose id fits in 32 bits.
Result<SpecialToken, Error> token_pair(const Json& json, const char* what) {
  if (json.is_array() && json.size() == 2 && json[0].is_string() && json[1].is_number_unsigned() &&
      json[1].get<std::uint64_t>() <= 0xFFFFFFFFu) {
    return SpecialToken{json[1].get<std::uint32_t>(), json[0].get<std::string>()};
  }
  return fail(Error("the post-processor's ") + what + " is not a [token, id] pair");
}

// Charges the grown list, its count plus two, before inserting first at the front and last at the
// end.
PostProcessor wrap_with(SpecialToken first, SpecialToken last) {
  return [first = std::move(first), last = std::move(last)](std::vector<Token>& tokens,
                                                            Budget& budget) -> Result<void, Error> {
    if (auto ok = budget.charge(tokens.size() + 2, kPostStep); !ok) return ok;
    tokens.insert(tokens.begin(), Token{first.id, first.text});
    tokens.push_back(Token{last.id, last.text});
    return {};
  };
}

// The single template is resolved at load time into runs of special tokens and the places where
// the input goes, so applying it only copies; any sequence other than A is refused.
Result<PostProcessor, Error> load_template(const Json& json) {
  const auto single = json.find("single");
  if (single == json.end() || !single->is_array()) return fail(Error("TemplateProcessing without a single template"));
  // Each run of special tokens is kept once, however often the template names it.
  std::vector<std::vector<SpecialToken>> runs;
  std::map<std::string, std::size_t> run_named;
  if (const auto st = json.find("special_tokens"); st != json.end() && st->is_object()) {
    for (const auto& [name, value] : st->items()) {
      const auto ids = value.find("ids");
      const auto texts = value.find("tokens");
      if (ids == value.end() || texts == value.end() || !ids->is_array() || !texts->is_array() ||
          ids->size() != texts->size()) {
        return fail(Error("template special token ") + quoted_form(name) + " needs as many ids as tokens");
      }
      std::vector<SpecialToken> list;
      for (std::size_t i = 0; i < ids->size(); ++i) {
        if (!(*ids)[i].is_number_unsigned() || !(*texts)[i].is_string()) {
          return fail(Error("template special token ") + quoted_form(name) + " has a bad entry");
        }
        list.push_back({(*ids)[i].get<std::uint32_t>(), (*texts)[i].get<std::string>()});
      }
      run_named.emplace(name, runs.size());
      runs.push_back(std::move(list));
    }
  }
  // Each template item is either the input sequence (nothing) or the index of a run.
  std::vector<std::optional<std::size_t>> items;
  for (const Json& item : *single) {
    if (item.contains("Sequence")) {
      // A Sequence item with no id counts as sequence A.
      const std::string id = item["Sequence"].value("id", "A");
      if (id != "A") return fail(Error("the single template names sequence ") + quoted_form(id));
      items.emplace_back(std::nullopt);
    } else if (item.contains("SpecialToken")) {
      const std::string id = item["SpecialToken"].value("id", "");
      const auto it = run_named.find(id);
      if (it == run_named.end()) return fail(Error("template special token ") + quoted_form(id) + " is not defined");
      items.emplace_back(it->second);
    } else {
      return fail(Error("a template item is neither Sequence nor SpecialToken"));
    }
  }
  return PostProcessor([runs = std::move(runs), items = std::move(items)](std::vector<Token>& tokens,
                                                                          Budget& budget) -> Result<void, Error> {
    // Each time the template names the sequence it is repeated: the size is charged
    // before anything is copied.
    std::size_t size = 0;
    // Example: a template [CLS] A [SEP] with one-token runs and 5 input tokens charges 1 + 5 + 1 =
    // 7.
    for (const auto& item : items) size += item ? runs[*item].size() : tokens.size();
    if (auto ok = budget.charge(size, kPostStep); !ok) return ok;
    std::vector<Token> out;
    out.reserve(size);
    for (const auto& item : items) {
      if (item) {
        for (const SpecialToken& t : runs[*item]) out.push_back({t.id, t.text});
      } else {
        out.insert(out.end(), tokens.begin(), tokens.end());
      }
    }
    tokens = std::move(out);
    return {};
  });
}

}  // namespace

// JSON parser callback: returning true keeps every value; the TooDeep exception aborts the parse
// and is caught in from_json.
bool refuse_deep_nesting(int depth, Json::parse_event_t event, Json&) {
  // `depth` counts the containers already open around the one that starts here.
  const bool opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
  if (opens && depth >= kMaxJsonNesting) throw TooDeep();
  return true;
}

namespace {

// Searches the pre_tokenizer JSON at any depth, so a ByteLevel inside a Sequence also counts.
bool mentions_byte_level(const Json& json) {
  if (json.is_object()) {
    if (const auto t = json.find("type"); t != json.end() && t->is_string() && *t == "ByteLevel") return true;
    for (const auto& [key, value] : json.items()) {
      if (mentions_byte_level(value)) return true;
    }
  } else if (json.is_array()) {
    for (const Json& value : json) {
      if (mentions_byte_level(value)) return true;
    }
  }
  return false;
}

Result<std::vector<AddedToken>, Error> load_added_tokens(const Json& json) {
  std::vector<AddedToken> out;
  // A missing added_tokens field gives an empty list.
  if (json.is_null()) return out;
  if (!json.is_array()) return fail(Error("added_tokens is not a list"));
  for (const Json& entry : json) {
    if (!entry.is_object() || !entry.contains("content") || !entry["content"].is_string() || !entry.contains("id") ||
        !entry["id"].is_number_unsigned() || entry["id"].get<std::uint64_t>() > 0xFFFFFFFFu) {
      return fail(Error("an added token needs a content and an id"));
    }
    AddedToken t;
    t.content = entry["content"].get<std::string>();
    t.id = entry["id"].get<std::uint32_t>();
    t.special = flag(entry, "special", false);
    t.single_word = flag(entry, "single_word", false);
    t.lstrip = flag(entry, "lstrip", false);
    t.rstrip = flag(entry, "rstrip", false);
    // Without the field, ordinary added tokens are matched after normalization and special ones
    // against the raw text.
    t.normalized = flag(entry, "normalized", !t.special);
    // Entries with empty content are validated but dropped, so no empty form reaches the matcher.
    if (!t.content.empty()) out.push_back(std::move(t));
  }
  return out;
}

Result<std::shared_ptr<Pipeline>, Error> load_pipeline(const Json& json) {
  if (!json.is_object()) return fail(Error("the file does not hold a JSON object"));
  auto p = std::make_shared<Pipeline>();
  // The components load in this order and the first failure is returned.
  auto model = Bpe::from_json(member(json, "model"));
  if (!model) return fail(model.error());
  p->model = std::move(*model);
  auto normalizer = load_normalizer(member(json, "normalizer"));
  if (!normalizer) return fail(normalizer.error());
  p->normalizer = std::move(*normalizer);
  const Json& pre = member(json, "pre_tokenizer");
  auto pre_tokenizer = load_pre_tokenizer(pre);
  if (!pre_tokenizer) return fail(pre_tokenizer.error());
  p->pre_tokenizer = std::move(*pre_tokenizer);
  p->byte_level = mentions_byte_level(pre);
  auto post = load_post_processor(member(json, "post_processor"));
  if (!post) return fail(post.error());
  p->post_processor = std::move(*post);
  auto added = load_added_tokens(member(json, "added_tokens"));
  if (!added) return fail(added.error());
  p->added = std::move(*added);
  // Pointers into `added` are taken only once it is complete.
  for (const AddedToken& t : p->added) {
    // Each token joins exactly one matcher list; the pointer and form lists grow together, so
    // index i in each names the same token.
    if (t.normalized) {
      p->normalized_added.push_back(&t);
      // A token's content is normalized under a budget sized by that content alone.
      Budget budget(t.content.size());
      auto form = p->normalizer ? p->normalizer(t.content, budget) : t.content;
      if (!form) return fail(form.error());
      p->normalized_forms.push_back(std::move(*form));
    } else {
      p->raw_added.push_back(&t);
      p->raw_forms.push_back(t.content);
    }
  }
  return p;
}

}  // namespace

namespace {

// `depth` counts the Sequences around the component, `steps` the other components
// loaded so far: those are what act on the tokens.
Result<PostProcessor, Error> load_post_step(const Json& json, int depth, int& steps) {
  if (json.is_null()) return PostProcessor();
  if (!json.is_object() || !json.contains("type") || !json["type"].is_string()) {
    return fail(Error("a post-processor has no type"));
  }
  const std::string type = json["type"].get<std::string>();
  // Sequence wrappers are not counted; the counter is shared by reference through the recursion,
  // so the limit covers every processor in the tree.
  if (type != "Sequence" && ++steps > kMaxPostProcessorSteps) {
    return fail(Error("the post-processor has more than ") + std::to_string(kMaxPostProcessorSteps) + " steps");
  }
  if (type == "RobertaProcessing" || type == "BertProcessing") {
    auto cls = token_pair(member(json, "cls"), "cls");
    if (!cls) return fail(cls.error());
    auto sep = token_pair(member(json, "sep"), "sep");
    if (!sep) return fail(sep.error());
    // Roberta and Bert processing act the same here: cls at the front, sep at the end.
    return wrap_with(std::move(*cls), std::move(*sep));
  }
  if (type == "TemplateProcessing") return load_template(json);
  if (type == "ByteLevel") return PostProcessor();  // it only adjusts offsets
  if (type == "Sequence") {
    const auto it = json.find("processors");
    if (it == json.end() || !it->is_array()) return fail(Error("Sequence post-processor without processors"));
    if (depth >= kMaxComponentNesting) return fail(too_deep("post-processor"));
    std::vector<PostProcessor> list;
    for (const Json& step : *it) {
      auto s = load_post_step(step, depth + 1, steps);
      if (!s) return fail(s.error());
      // Empty processors, from null or ByteLevel entries, are left out of the list.
      if (*s) list.push_back(std::move(*s));
    }
    return PostProcessor([list = std::move(list)](std::vector<Token>& tokens, Budget& budget) -> Result<void, Error> {
      for (const auto& step : list) {
        if (auto done = step(tokens, budget); !done) return done;
      }
      return {};
    });
  }
  return fail(Error("unsupported post-processor type ") + quoted_form(type));
}

}  // namespace

Result<PostProcessor, Error> load_post_processor(const Json& json) {
  int steps = 0;
  // Depth and step count start at zero for the whole tree.
  return load_post_step(json, 0, steps);
}

// tokens and forms are parallel: forms[i] is the text searched for tokens[i]. At each position the
// longest form wins, the earliest in the list on a tie; with no match the scan moves on by one
// code point.
std::vector<Segment> split_added_tokens(std::string_view text, const std::vector<const AddedToken*>& tokens,
                                        const std::vector<std::string>& forms) {
  std::vector<Segment> out;
  std::size_t plain = 0;  // start of the plain text not yet emitted
  std::size_t pos = 0;
  // With no tokens the loop never runs and the whole text becomes one plain segment.
  while (!tokens.empty() && pos < text.size()) {
    std::size_t best = tokens.size();
    std::size_t best_len = 0;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      const std::string& form = forms[i];
      if (form.size() > best_len && text.compare(pos, form.size(), form) == 0) {
        best = i;
        best_len = form.size();
      }
    }
    if (best == tokens.size()) {
      next_code_point(text, pos);
      continue;
    }
    const AddedToken& token = *tokens[best];
    std::size_t begin = pos;
    std::size_t end = pos + best_len;
    // pos passes the match before single_word is tested, so a rejected token's text stays in the
    // current plain stretch and the scan continues after it.
    pos = end;
    if (token.single_word) {
      std::size_t after = end;
      const bool word_before = begin > 0 && is_word_char(char_before(text, begin));
      const bool word_after = end < text.size() && is_word_char(next_code_point(text, after));
      // Example: a token "ab" is rejected in "xab" and in "ab1" but kept in "x ab".
      if (word_before || word_after) continue;
    }
    if (token.lstrip) {
      while (begin > plain && is_white_space(char_before(text, begin))) begin = char_start_before(text, begin);
    }
    if (token.rstrip) {
      while (end < text.size()) {
        std::size_t next = end;
        if (!is_white_space(next_code_point(text, next))) break;
        end = next;
      }
      // The stripped whitespace is consumed too, so the next search starts after it.
      pos = end;
    }
    if (begin > plain) out.push_back({std::string(text.substr(plain, begin - plain)), nullptr});
    // The segment carries the token's content, not the form that matched.
    out.push_back({token.content, &token});
    plain = end;
  }
  if (plain < text.size()) out.push_back({std::string(text.substr(plain)), nullptr});
  return out;
}

}  // namespace tok

Result<Tokenizer, std::string> Tokenizer::from_file(const std::filesystem::path& path) {
  auto opened = open_regular_file(path);
  if (!opened) return fail("cannot open the file: " + opened.error().text());
  // Checked before reading, so an oversized file is refused unread.
  if (opened->size > kMaxTokenizerFileBytes)
    return fail("the file holds " + std::to_string(opened->size) + " bytes, more than the " +
                std::to_string(kMaxTokenizerFileBytes) + " a tokenizer may have");
  std::FILE* file = ::fdopen(opened->fd.get(), "rb");
  if (!file) return fail("cannot open the file: " + os_error_text(errno));
  // Once fdopen succeeds the stream owns the descriptor; release keeps the holder from closing it
  // a second time.
  opened->fd.release();  // closed with the stream below
  std::string text;
  char buffer[65536];
  std::size_t n = 0;
  // The size was checked when opened; a file that grows after that is cut there.
  while (text.size() <= kMaxTokenizerFileBytes && (n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
    text.append(buffer, n);
  const bool failed = std::ferror(file) != 0;
  // errno is saved before fclose, which may change it.
  const int error = errno;
  std::fclose(file);
  if (failed) return fail("cannot read the file: " + os_error_text(error));
  if (text.size() > kMaxTokenizerFileBytes)
    return fail("the file grew past " + std::to_string(kMaxTokenizerFileBytes) + " bytes while it was read");
  return from_json(text);
}

Result<Tokenizer, std::string> Tokenizer::from_json(std::string_view json) {
  tok::Json parsed;
  try {
    // TooDeep is caught before the general exception so deep nesting gets its own message.
    parsed = tok::Json::parse(json.begin(), json.end(), tok::refuse_deep_nesting);
  } catch (const tok::TooDeep&) {
    return fail("the JSON nests deeper than " + std::to_string(tok::kMaxJsonNesting) + " levels");
  } catch (const std::exception& e) {
    return fail(std::string("not valid JSON: ") + e.what());
  }
  try {
    auto pipeline = tok::load_pipeline(parsed);
    if (!pipeline) return fail(pipeline.error());
    return Tokenizer(std::move(*pipeline));
  } catch (const std::exception& e) {
    // A field of an unexpected JSON type somewhere deep in the file.
    return fail(std::string("malformed tokenizer file: ") + e.what());
  }
}

namespace tok {
namespace {

// The tokens of one stretch of plain text: normalized, pre-tokenized, then split by
// the model.
Result<void, Error> encode_plain(const Pipeline& p, const std::string& raw, Budget& budget,
                                 std::vector<Token>& tokens) {
  // Normalization is charged to the same budget as the rest of the encoding.
  auto normalized = p.normalizer ? p.normalizer(raw, budget) : raw;
  if (!normalized) return fail(normalized.error());
  // Added tokens marked normalized are matched only in the normalized text; the raw ones were cut
  // out before normalization.
  for (const Segment& seg : split_added_tokens(*normalized, p.normalized_added, p.normalized_forms)) {
    if (seg.added) {
      tokens.push_back({seg.added->id, seg.added->content});
      continue;
    }
    // Each plain stretch starts as one piece that the pre-tokenizer may split.
    std::vector<std::string> words{seg.text};
    if (p.pre_tokenizer) {
      if (auto done = p.pre_tokenizer(words, budget); !done) return done;
    }
    for (const std::string& word : words) {
      const std::size_t before = tokens.size();
      if (auto done = p.model.tokenize(word, tokens); !done) return done;
      // Charges the number of tokens the model appended for this word.
      if (auto ok = budget.charge(tokens.size() - before, "the model"); !ok) return ok;
    }
  }
  return {};
}

Result<Encoding, Error> encode_with(const Pipeline& p, std::string_view text, bool add_special_tokens) {
  // One budget for the whole call, sized by the input, so the growth of every step counts against
  // one limit.
  Budget budget(text.size());
  std::vector<Token> tokens;
  // Raw added tokens are cut out of the original text first; only the text between them is
  // normalized.
  for (const Segment& raw : split_added_tokens(text, p.raw_added, p.raw_forms)) {
    if (raw.added) {
      tokens.push_back({raw.added->id, raw.added->content});
    } else if (auto done = encode_plain(p, raw.text, budget, tokens); !done) {
      return fail(done.error());
    }
  }
  if (add_special_tokens && p.post_processor) {
    if (auto done = p.post_processor(tokens, budget); !done) return fail(done.error());
  }
  // The texts are copied out last; a table of long tokens could make them far larger
  // than the list itself.
  std::size_t text_bytes = 0;
  for (const Token& t : tokens) text_bytes += t.text.size();
  if (auto ok = budget.charge(text_bytes, "the tokens' text"); !ok) return fail(ok.error());
  Encoding out;
  out.ids.reserve(tokens.size());
  out.tokens.reserve(tokens.size());
  for (const Token& t : tokens) {
    out.ids.push_back(t.id);
    out.tokens.emplace_back(t.text);
  }
  // Every token is attended, so the mask is all ones.
  out.attention_mask.assign(out.ids.size(), 1);
  return out;
}

}  // namespace
}  // namespace tok

Result<Encoding, std::string> Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
  // Checked first, so every later step sees valid UTF-8.
  if (!tok::valid_utf8(text)) return fail(std::string("the text is not valid UTF-8"));
  try {
    return tok::encode_with(*pipeline_, text, add_special_tokens);
  } catch (const std::exception& e) {
    // Out of memory, most likely: the encoding fails, the process goes on.
    return fail(std::string("encoding failed: ") + e.what());
  }
}

std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  // Added tokens are searched before the model's vocabulary, so an added token's id wins when both
  // hold the same text.
  for (const tok::AddedToken& t : pipeline_->added) {
    if (t.content == token) return t.id;
  }
  return pipeline_->model.token_to_id(token);
}

std::vector<std::pair<std::string, std::uint32_t>> Tokenizer::vocabulary(bool with_added_tokens) const {
  // An added token replaces a model entry with the same text.
  std::map<std::string, std::uint32_t, std::less<>> all(pipeline_->model.vocab().begin(),
                                                        pipeline_->model.vocab().end());
  if (with_added_tokens) {
    for (const tok::AddedToken& t : pipeline_->added) all[t.content] = t.id;
  }
  std::vector<std::pair<std::string, std::uint32_t>> out(all.begin(), all.end());
  // Ordered by id, then by text when ids tie.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second < b.second : a.first < b.first;
  });
  return out;
}

bool Tokenizer::byte_level() const { return pipeline_->byte_level; }

// Every code point must map back to a byte through the alphabet, e.g. U+0120 gives byte 0x20, and
// the bytes must form valid UTF-8; otherwise the result is nullopt.
std::optional<std::string> byte_level_decode(std::string_view text) {
  if (!tok::valid_utf8(text)) return std::nullopt;
  std::string bytes;
  for (const char32_t c : tok::code_points(text)) {
    const auto b = tok::char_to_byte(c);
    if (!b) return std::nullopt;
    bytes += static_cast<char>(*b);
  }
  if (!tok::valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

}  // namespace tvx
