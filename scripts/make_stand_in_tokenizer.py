#!/usr/bin/python3
"""Writes a small CLIP-style tokenizer.json to the path given as the first argument.

The layout follows the real file: NFC, runs of white space to one space and lower case;
the CLIP word pattern; the byte-level alphabet; BPE with the "</w>" end-of-word marker;
<|startoftext|> 49406 and <|endoftext|> 49407 as special tokens around every encoding.
Ids 0-255 are the byte-level characters and 256-511 the same with "</w>", as in CLIP;
merged tokens follow from 512. Merges are made so that every listed word ends as one
token, which this script checks with its own BPE before writing.
"""
import json
import os
import sys

WORDS = """
person people man woman men women child children boy girl baby face hair head hand hands
arm arms leg legs eye eyes body skin shirt dress hat glasses jacket shoe shoes
cat dog horse bird cow sheep fish animal car bus truck bike bicycle boat plane train
tree trees grass sky cloud water road building house wall window door chair table
ball cup bottle phone book bag box cake apple flower
the a and of in on with at left right front back top bottom
red blue green white black yellow brown orange pink gray
background foreground object thing
""".split()

START, END = "<|startoftext|>", "<|endoftext|>"
CLIP_PATTERN = (r"<\|startoftext\|>|<\|endoftext\|>|'s|'t|'re|'ve|'m|'ll|'d|"
                r"[\p{L}]+|[\p{N}]|[^\s\p{L}\p{N}]+")


def byte_alphabet():
    printable = (list(range(ord("!"), ord("~") + 1)) + list(range(ord("\u00a1"), ord("\u00ac") + 1))
                 + list(range(ord("\u00ae"), ord("\u00ff") + 1)))
    table = {b: chr(b) for b in printable}
    n = 0
    for b in range(256):
        if b not in table:
            table[b] = chr(256 + n)
            n += 1
    # CLIP lists the printable bytes first, then the stand-ins.
    return [table[b] for b in printable] + [table[b] for b in range(256) if b not in printable]


def word_symbols(word):
    return list(word[:-1]) + [word[-1] + "</w>"]


def bpe(word, ranks):
    symbols = word_symbols(word)
    while len(symbols) > 1:
        pairs = [(ranks.get((symbols[i], symbols[i + 1])), i) for i in range(len(symbols) - 1)]
        pairs = [p for p in pairs if p[0] is not None]
        if not pairs:
            break
        _, i = min(pairs)
        symbols[i:i + 2] = [symbols[i] + symbols[i + 1]]
    return symbols


def build():
    alphabet = byte_alphabet()
    vocab = {}
    for c in alphabet:
        vocab[c] = len(vocab)
    for c in alphabet:
        vocab[c + "</w>"] = len(vocab)
    merges = []
    ranks = {}

    def add_merge(a, b):
        if (a, b) in ranks:
            return
        ranks[(a, b)] = len(merges)
        merges.append((a, b))
        vocab.setdefault(a + b, len(vocab))

    # Merge each word left to right, then mend any word that earlier merges cut apart:
    # a merge added later has a higher rank, so it never disturbs a finished word.
    for word in WORDS:
        symbols = word_symbols(word)
        while len(symbols) > 1:
            add_merge(symbols[0], symbols[1])
            symbols[0:2] = [symbols[0] + symbols[1]]
    changed = True
    while changed:
        changed = False
        for word in WORDS:
            symbols = bpe(word, ranks)
            if len(symbols) > 1:
                add_merge(symbols[0], symbols[1])
                changed = True
    for word in WORDS:
        assert bpe(word, ranks) == [word + "</w>"], word
    vocab[START] = 49406
    vocab[END] = 49407
    return vocab, merges


def tokenizer_json():
    vocab, merges = build()
    special = {"single_word": False, "lstrip": False, "rstrip": False, "normalized": True, "special": True}
    return {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [dict(id=49406, content=START, **special), dict(id=49407, content=END, **special)],
        "normalizer": {"type": "Sequence", "normalizers": [
            {"type": "NFC"},
            {"type": "Replace", "pattern": {"Regex": r"\s+"}, "content": " "},
            {"type": "Lowercase"}]},
        "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
            {"type": "Split", "pattern": {"Regex": CLIP_PATTERN}, "behavior": "Removed", "invert": True},
            {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": False}]},
        "post_processor": {"type": "RobertaProcessing", "sep": [END, 49407], "cls": [START, 49406],
                           "trim_offsets": False, "add_prefix_space": False},
        "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True},
        "model": {"type": "BPE", "dropout": None, "unk_token": END, "continuing_subword_prefix": "",
                  "end_of_word_suffix": "</w>", "fuse_unk": False, "byte_fallback": False,
                  "vocab": vocab, "merges": [a + " " + b for a, b in merges]},
    }


def main():
    if len(sys.argv) != 2:
        sys.stderr.write("usage: make_stand_in_tokenizer.py OUTPUT.json\n")
        return 2
    out = sys.argv[1]
    folder = os.path.dirname(os.path.abspath(out))
    os.makedirs(folder, exist_ok=True)
    tmp = out + ".tmp%d" % os.getpid()
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(tokenizer_json(), f, ensure_ascii=False, indent=1)
        f.write("\n")
    os.replace(tmp, out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
