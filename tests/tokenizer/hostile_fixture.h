// tokenizer.json parts that multiply what they are given, shared by the tokenizer's
// tests, the command-line tests and the fuzz seeds.
#pragma once

#include <string>

#include "tokenizer/clip_fixture.h"

namespace tvx::test {

// A post-processor of `steps` templates, each repeating the sequence twice: 40 steps
// would make 2^40 copies of every token.
inline std::string doubling_post_processor(int steps) {
  const std::string twice = R"({"type": "TemplateProcessing", "single": [{"Sequence": {"id": "A", "type_id": 0}}, )"
                            R"({"Sequence": {"id": "A", "type_id": 0}}], "pair": [], "special_tokens": {}})";
  std::string out = R"({"type": "Sequence", "processors": [)";
  for (int i = 0; i < steps; ++i) out += (i ? ", " : "") + twice;
  return out + "]}";
}

// The CLIP-style file with `post_processor` in place of its own.
inline std::string clip_with_post_processor(const std::string& post_processor) {
  std::string json = kClipJson;
  const std::string key = "\"post_processor\": ";
  const std::size_t begin = json.find(key) + key.size();
  const std::size_t end = json.find("},\n", begin) + 1;
  return json.replace(begin, end - begin, post_processor);
}

}  // namespace tvx::test
