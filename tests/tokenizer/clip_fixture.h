// A small CLIP-style tokenizer.json shared by the tokenizer's tests and the fuzz seeds.
#pragma once

namespace tvx::test {

// A CLIP-style file: NFC, runs of white space to one space, lower case; the CLIP word
// pattern keeps only its matches; bytes to the byte-level alphabet; BPE with "</w>".
// Ids are scattered on purpose, and merge ranks are chosen so that a left-to-right
// merger gets "dog" and "don" wrong.
inline constexpr const char* kClipJson = R"json({
  "version": "1.0",
  "truncation": null,
  "padding": null,
  "added_tokens": [
    {"id": 49406, "content": "<|startoftext|>", "single_word": false, "lstrip": false, "rstrip": false, "normalized": true, "special": true},
    {"id": 49407, "content": "<|endoftext|>", "single_word": false, "lstrip": false, "rstrip": false, "normalized": true, "special": true}
  ],
  "normalizer": {"type": "Sequence", "normalizers": [
    {"type": "NFC"},
    {"type": "Replace", "pattern": {"Regex": "\\s+"}, "content": " "},
    {"type": "Lowercase"}]},
  "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
    {"type": "Split", "pattern": {"Regex": "<\\|startoftext\\|>|<\\|endoftext\\|>|'s|'t|'re|'ve|'m|'ll|'d|[\\p{L}]+|[\\p{N}]|[^\\s\\p{L}\\p{N}]+"}, "behavior": "Removed", "invert": true},
    {"type": "ByteLevel", "add_prefix_space": false, "trim_offsets": true, "use_regex": false}]},
  "post_processor": {"type": "RobertaProcessing", "sep": ["<|endoftext|>", 49407], "cls": ["<|startoftext|>", 49406], "trim_offsets": false, "add_prefix_space": false},
  "decoder": {"type": "ByteLevel", "add_prefix_space": true, "trim_offsets": true, "use_regex": true},
  "model": {"type": "BPE", "dropout": null, "unk_token": null, "continuing_subword_prefix": "", "end_of_word_suffix": "</w>", "fuse_unk": false, "byte_fallback": false,
    "vocab": {"c": 10, "a": 11, "t": 12, "d": 13, "o": 14, "g": 15, "f": 16, "n": 17, "'": 18, "!": 19,
              "t</w>": 20, "g</w>": 21, "!</w>": 22, "4</w>": 23, "2</w>": 24, ",</w>": 25,
              "ca": 30, "cat</w>": 31, "og</w>": 32, "dog</w>": 33, "do": 34, "caf": 35,
              "\u00c3": 36, "\u00a9</w>": 37, "\u00c3\u00a9</w>": 38, "caf\u00c3\u00a9</w>": 39,
              "\u00e4": 40, "\u00b8": 41, "\u0143</w>": 42, "don</w>": 43, "'t</w>": 44, "n</w>": 45, "on</w>": 46,
              "<unk>": 7, "<|startoftext|>": 49406, "<|endoftext|>": 49407},
    "merges": ["c a", "ca t</w>", "o g</w>", "d og</w>", "d o", "ca f", "\u00c3 \u00a9</w>", "caf \u00c3\u00a9</w>",
               "o n</w>", "d on</w>", "' t</w>"]}
})json";

}  // namespace tvx::test
