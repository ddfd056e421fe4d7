// Writes starting corpora for the fuzz targets into <out>/<target>/: small valid PNG,
// JPEG and EXR files, EXR headers, patterns, tokenizer.json files with texts,
// prompt-feature files, MLX sidecar output, nvidia-smi output and command lines.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include <zlib.h>

#include "io/exr_fixtures.h"
#include "io/fixtures.h"
#include "tokenizer/clip_fixture.h"
#include "tokenizer/hostile_fixture.h"

namespace fx = tvx::fixtures;

namespace {

void put(const std::filesystem::path& p, const fx::Bytes& b) { fx::write_file(p, b); }

void put_text(const std::filesystem::path& p, const std::string& s) { put(p, fx::Bytes(s.begin(), s.end())); }

std::string u32(std::uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

std::string f32s(std::initializer_list<float> values) {
  std::string out;
  for (const float v : values) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    out += u32(bits);
  }
  return out;
}

// A prompt-feature file as the writer lays it out.
std::string prompt_file(const std::string& phrase, const std::string& model, std::uint32_t rows, std::uint32_t cols) {
  std::string out = "VQPROMPT" + u32(1) + u32(static_cast<std::uint32_t>(phrase.size())) + phrase +
                    u32(static_cast<std::uint32_t>(model.size())) + model + u32(rows) + u32(cols);
  for (std::uint32_t i = 0; i < rows * cols; ++i) out += f32s({0.25f * static_cast<float>(i) - 1.0f});
  for (std::uint32_t r = 0; r < rows; ++r) out += static_cast<char>(r % 2);
  return out;
}

void text_seeds(const std::filesystem::path& out) {
  const std::string clip = tvx::test::kClipJson;
  put_text(out / "tokenizer" / "clip", clip);
  put_text(out / "tokenizer" / "clip_text",
           clip + std::string(1, '\0') + "A Cat,  dog!\tcaf\u00e9 don't <|endoftext|>42");
  put_text(out / "tokenizer" / "minimal",
           R"({"model": {"type": "BPE", "vocab": {"a": 0, "b": 1, "ab": 2}, "merges": [["a", "b"]],)"
           R"( "unk_token": "a", "byte_fallback": true, "fuse_unk": true}, "pre_tokenizer": {"type": "Whitespace"},)"
           R"( "post_processor": {"type": "TemplateProcessing", "single": [{"SpecialToken": {"id": "a"}},)"
           R"( {"Sequence": {"id": "A"}}], "special_tokens": {"a": {"ids": [0], "tokens": ["a"]}}}})" +
               std::string(1, '\0') + "ab ba abab");

  // Templates that double the tokens 40 times, as a hostile file might.
  put_text(
      out / "tokenizer" / "doubling_post_processor",
      tvx::test::clip_with_post_processor(tvx::test::doubling_post_processor(40)) + std::string(1, '\0') + "a person");

  put_text(out / "prompt_file" / "two_rows", prompt_file("a person", "text-encoder.onnx:1234", 2, 3));
  put_text(out / "prompt_file" / "no_model", prompt_file("caf\u00e9", "", 1, 1));

  const std::string handshake_text =
      "mlx_version=fake-1\ndevice=fake-device\nweights=/w/sam3.safetensors\nselection=host\nresolution=672\nmask_size=2\n";
  const std::string handshake =
      std::string("SAM3MLX\x02", 8) + u32(static_cast<std::uint32_t>(handshake_text.size())) + handshake_text;
  const std::string inst =
      "INST" + u32(2) + u32(2) + u32(2) + f32s({0, 1, 2, 3, 4, 5, 6, 7}) + f32s({0.5f, -1}) + f32s({3});
  const std::string err = "ERR!" + u32(13) + "out of memory";
  // The leading byte sets how many bytes each read hands over.
  put_text(out / "mlx_reply" / "inst_err", std::string(1, '\0') + handshake + inst + err);
  put_text(out / "mlx_reply" / "inst_inst_small_reads", std::string(1, '\3') + handshake + inst + inst);
  put_text(out / "mlx_reply" / "bad_tag", std::string(1, '\0') + handshake + "ABCD");

  put_text(out / "nvidia_smi" / "two",
           "NVIDIA GeForce RTX 4090, 24564, 8.9, 551.86, extra\r\n\n   \n NVIDIA RTX A2000 ,  6138\n");
  put_text(out / "nvidia_smi" / "one", "NVIDIA A100-SXM4-80GB, 81920, 8.0, 535.104.05\n");

  const auto argv = [](std::initializer_list<std::string> words) {
    std::string joined;
    for (const auto& w : words) joined += (joined.empty() ? "" : std::string(1, '\0')) + w;
    return joined;
  };
  // clang-format off
  put_text(out / "cli" / "contract",
           argv({"--network", "x", "-q", "0", "-g", "1", "--video", "frames", "-p", "shot_%05d.png", "--outputdir",
                 "out", "--startFrame", "1001", "--endFrame", "1010", "--backend", "cpu", "--threshold", "0.5",
                 "--edge", "bilinear", "-vv", "--text_prompt", "person and dog"}));
  // clang-format on
  put_text(out / "cli" / "selfcheck", argv({"--selfcheck", "--models", "/m", "--threads=4", "--precision", "fp16"}));
  put_text(out / "cli" / "encode", argv({"--encode-prompt", "cat", "--encode-prompt", "b\u0301c", "--backend", "cpu"}));
  put_text(out / "cli" / "help", argv({"--help"}));
  put_text(out / "cli" / "typo", argv({"--backend", "cpuu", "--alpha-gain", "-1.5e3"}));
  put_text(out / "cli" / "escapes", argv({"--threads", "\x1b[2J", "--bad\x1b]0;x\x07"}));
}

// Deflate streams written bit by bit, for constructs no encoder makes.
class BitWriter {
 public:
  void bits(std::uint32_t value, unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
      acc_ |= ((value >> i) & 1u) << used_;
      if (++used_ == 8) flush();
    }
  }
  // A Huffman codeword goes out from its most significant bit.
  void code(std::uint32_t codeword, unsigned length) {
    for (unsigned i = length; i-- > 0;) bits((codeword >> i) & 1u, 1);
  }
  fx::Bytes done() {
    if (used_) flush();
    return out_;
  }

 private:
  void flush() {
    out_.push_back(static_cast<std::uint8_t>(acc_));
    acc_ = used_ = 0;
  }
  fx::Bytes out_;
  unsigned acc_ = 0, used_ = 0;
};

// The canonical codewords of a code given by its lengths.
std::vector<std::uint32_t> canonical_codes(const std::vector<unsigned>& lengths) {
  unsigned longest = 0;
  for (unsigned l : lengths) longest = std::max(longest, l);
  std::vector<std::uint32_t> count(longest + 1, 0), next(longest + 1, 0);
  for (unsigned l : lengths) count[l] += l != 0;  // count[0] stays 0
  for (unsigned b = 1, c = 0; b <= longest; ++b) next[b] = c = (c + count[b - 1]) << 1;
  std::vector<std::uint32_t> codes(lengths.size(), 0);
  for (std::size_t s = 0; s < lengths.size(); ++s) {
    if (lengths[s]) codes[s] = next[lengths[s]]++;
  }
  return codes;
}

void fixed_symbol(BitWriter& w, unsigned symbol) {
  if (symbol < 144) return w.code(0x30 + symbol, 8);
  if (symbol < 256) return w.code(0x190 + symbol - 144, 9);
  if (symbol < 280) return w.code(symbol - 256, 7);
  w.code(0xC0 + symbol - 280, 8);
}

// A dynamic block's header for these code lengths, each sent as itself (the lengths may
// take two to four distinct values).
void dynamic_header(BitWriter& w, const std::vector<unsigned>& litlen, const std::vector<unsigned>& dist) {
  w.bits(static_cast<std::uint32_t>(litlen.size() - 257), 5);
  w.bits(static_cast<std::uint32_t>(dist.size() - 1), 5);
  std::vector<unsigned> all(litlen);
  all.insert(all.end(), dist.begin(), dist.end());
  std::vector<unsigned> values(all);
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  static const unsigned kShapes[5][4] = {{}, {}, {1, 1}, {1, 2, 2}, {2, 2, 2, 2}};
  std::vector<unsigned> lengths_code(19, 0);
  for (std::size_t i = 0; i < values.size(); ++i) lengths_code[values[i]] = kShapes[values.size()][i];
  static const unsigned kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  unsigned sent = 4;
  for (unsigned i = 0; i < 19; ++i) {
    if (lengths_code[kOrder[i]]) sent = std::max(sent, i + 1);
  }
  w.bits(sent - 4, 4);
  for (unsigned i = 0; i < sent; ++i) w.bits(lengths_code[kOrder[i]], 3);
  const auto codes = canonical_codes(lengths_code);
  for (unsigned v : all) w.code(codes[v], lengths_code[v]);
}

// A one-row 8-bit gray PNG whose image data is `deflate` in a zlib stream, every CRC
// and the Adler-32 right; `row` is what the stream inflates to (filter byte first).
fx::Bytes gray_png_of_stream(const fx::Bytes& deflate, const fx::Bytes& row) {
  fx::Bytes stream{0x78, 0x01};
  stream.insert(stream.end(), deflate.begin(), deflate.end());
  const auto adler = static_cast<std::uint32_t>(adler32(1, row.data(), static_cast<uInt>(row.size())));
  for (int i = 0; i < 4; ++i) stream.push_back(static_cast<std::uint8_t>(adler >> (24 - 8 * i)));
  const auto width = static_cast<std::uint32_t>(row.size() - 1);
  return fx::png_file({fx::ihdr_chunk(width, 1, 8, 0), {"IDAT", stream}, {"IEND", {}}});
}

// Deflate streams libdeflate reads and zlib refuses, each inflating to a filter byte 0
// and a row of 'A', long enough for the stream's size to pass libpng's check of IDAT
// lengths: length symbols 286 and 287 in a fixed block; a dynamic header with 288 length
// and 32 distance codes; the unused second codeword of a one-codeword distance code;
// distance codes 30 and 31 once the window is full.
void deflate_quirk_seeds(const std::filesystem::path& dir) {
  const auto row_of = [](std::size_t pixels) {
    fx::Bytes row(pixels + 1, 'A');
    row[0] = 0;
    return row;
  };
  {
    BitWriter w;
    w.bits(1, 1), w.bits(1, 2);
    fixed_symbol(w, 0), fixed_symbol(w, 'A');
    for (unsigned length_symbol : {286u, 287u}) fixed_symbol(w, length_symbol), w.code(0, 5);  // distance 1
    fixed_symbol(w, 256);
    const fx::Bytes png = gray_png_of_stream(w.done(), row_of(1 + 2 * 258));
    put(dir / "deflate_fixed_286_287", png);
    // The same file with a second IDAT after IEND, its CRC wrong: neither decoder reads
    // past IEND, so it must not count either.
    fx::Bytes trailed = png;
    const std::string chunk("\0\0\0\1IDAT\0\0\0\0\0", 13);
    trailed.insert(trailed.end(), chunk.begin(), chunk.end());
    put(dir / "deflate_fixed_286_287_then_idat_after_iend", trailed);
  }
  {
    std::vector<unsigned> litlen(288, 0), dist(32, 0);
    litlen[0] = litlen['A'] = litlen[256] = litlen[285] = 2;
    dist[0] = dist[31] = 1;
    BitWriter w;
    w.bits(1, 1), w.bits(2, 2);
    dynamic_header(w, litlen, dist);
    const auto codes = canonical_codes(litlen);
    w.code(codes[0], 2), w.code(codes['A'], 2);
    w.code(codes[285], 2), w.code(0, 1);  // length 258 at distance 1
    w.code(codes[256], 2);
    put(dir / "deflate_too_many_codes", gray_png_of_stream(w.done(), row_of(1 + 258)));
  }
  {
    std::vector<unsigned> litlen(286, 0), dist(1, 1);
    litlen[0] = litlen['A'] = litlen[256] = litlen[285] = 2;
    BitWriter w;
    w.bits(1, 1), w.bits(2, 2);
    dynamic_header(w, litlen, dist);
    const auto codes = canonical_codes(litlen);
    w.code(codes[0], 2), w.code(codes['A'], 2);
    w.code(codes[285], 2), w.code(1, 1);  // length 258 at the codeword the code leaves unused
    w.code(codes[256], 2);
    put(dir / "deflate_unused_codeword", gray_png_of_stream(w.done(), row_of(1 + 258)));
  }
  {
    BitWriter w;
    w.bits(1, 1), w.bits(1, 2);
    fixed_symbol(w, 0), fixed_symbol(w, 'A');
    const int copies = 130;  // over 32 KiB of 'A' first, so that the far distances stay inside the output
    for (int i = 0; i < copies; ++i) fixed_symbol(w, 285), w.code(0, 5);
    // Length 3 at distance codes 30 and 31, with the 13 extra bits libdeflate reads for them.
    for (unsigned distance_code : {30u, 31u}) fixed_symbol(w, 257), w.code(distance_code, 5), w.bits(0, 13);
    fixed_symbol(w, 256);
    put(dir / "deflate_distance_30_31", gray_png_of_stream(w.done(), row_of(1 + copies * 258 + 2 * 3)));
  }
}

// One EXR header attribute: name, type, size, value.
std::string exr_attribute(const std::string& name, const std::string& type, const std::string& value) {
  return name + '\0' + type + '\0' + u32(static_cast<std::uint32_t>(value.size())) + value;
}

// EXR headers as the pre-walk reads them (magic number, version, attributes), with a
// value of every kind whose length it follows: fixed, from the size field, and from the
// value itself (channel list, preview, string vector); one part and several.
void exr_header_seeds(const std::filesystem::path& dir) {
  const std::string magic = "\x76\x2f\x31\x01";
  std::string channels;
  for (const char* c : {"B", "G", "R"}) channels += std::string(c) + '\0' + u32(1) + u32(0) + u32(1) + u32(1);
  channels += '\0';
  const std::string window = u32(0) + u32(0) + u32(3) + u32(1);
  const std::string common =
      exr_attribute("channels", "chlist", channels) +
      exr_attribute("compression", "compression", std::string(1, '\0')) + exr_attribute("dataWindow", "box2i", window) +
      exr_attribute("displayWindow", "box2i", window) + exr_attribute("lineOrder", "lineOrder", std::string(1, '\0')) +
      exr_attribute("pixelAspectRatio", "float", f32s({1.0f})) +
      exr_attribute("screenWindowCenter", "v2f", f32s({0.0f, 0.0f})) +
      exr_attribute("screenWindowWidth", "float", f32s({1.0f}));
  const std::string every_kind =
      common + exr_attribute("preview", "preview", u32(2) + u32(1) + std::string(8, '\x40')) +
      exr_attribute("names", "stringvector", u32(2) + "ab" + u32(3) + "cde") +
      exr_attribute("weights", "floatvector", f32s({0.5f, 1.5f, 2.5f})) +
      exr_attribute("manifest", "idmanifest", u32(0) + std::string(4, '\0')) + exr_attribute("owner", "string", "x") +
      exr_attribute("custom", "myType", "abc") + exr_attribute("worldToCamera", "m44f", std::string(64, '\0'));
  put_text(dir / "every_kind", magic + std::string("\x02\0\0\0", 4) + every_kind + '\0');
  const std::string part = common + exr_attribute("name", "string", "p") +
                           exr_attribute("type", "string", "scanlineimage") +
                           exr_attribute("chunkCount", "int", u32(4));
  put_text(dir / "two_parts", magic + std::string("\x02\x10\0\0", 4) + part + '\0' + part + '\0' + '\0');
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::filesystem::path out = argv[1];
  for (const char* d : {"png", "png_direct", "jpeg", "exr", "exr_headers", "pattern", "tokenizer", "prompt_file",
                        "mlx_reply", "nvidia_smi", "cli"}) {
    std::filesystem::create_directories(out / d);
  }
  text_seeds(out);

  const fx::Bytes rgb = fx::test_rgb(13, 7);
  put(out / "png" / "rgb8", fx::make_rgb_png(13, 7, rgb));
  put(out / "png" / "rgb8_adam7", fx::make_rgb_png(13, 7, rgb, true));
  fx::PngSpec s;
  s.width = 9, s.height = 3, s.color_type = PNG_COLOR_TYPE_GRAY, s.bit_depth = 16;
  s.rows = fx::Bytes(9 * 3 * 2, 0x5A);
  put(out / "png" / "gray16", fx::make_png(s));
  s = {};
  s.width = 5, s.height = 2, s.color_type = PNG_COLOR_TYPE_PALETTE, s.bit_depth = 4;
  s.palette = {{1, 2, 3}, {200, 100, 0}};
  s.trns_alpha = {0};
  s.rows = {0x01, 0x10, 0x00, 0x11, 0x00, 0x10};
  put(out / "png" / "palette_trns", fx::make_png(s));
  s = {};
  s.width = 4, s.height = 4, s.color_type = PNG_COLOR_TYPE_GRAY_ALPHA, s.bit_depth = 8, s.interlace = true;
  s.rows = fx::Bytes(32, 0x80);
  put(out / "png" / "gray_alpha_adam7", fx::make_png(s));

  // The direct decoder's corpus: the PNG seeds, plus files whose rows use every filter
  // in turn, in every layout, the stream cut into several IDAT chunks among others.
  for (const auto& e : std::filesystem::directory_iterator(out / "png")) {
    std::filesystem::copy_file(e.path(), out / "png_direct" / e.path().filename());
  }
  const struct {
    const char* name;
    int color, depth;
    std::size_t samples;
  } layouts[] = {{"gray1", 0, 1, 1},   {"gray4", 0, 4, 1},    {"gray8", 0, 8, 1},   {"gray16", 0, 16, 1},
                 {"ga8", 4, 8, 2},     {"rgb8", 2, 8, 3},     {"rgb16", 2, 16, 3},  {"rgba8", 6, 8, 4},
                 {"rgba16", 6, 16, 4}, {"palette2", 3, 2, 1}, {"palette8", 3, 8, 1}};
  for (const auto& l : layouts) {
    const std::uint32_t w = 11, h = 6;
    const std::size_t row_bytes = (w * l.samples * static_cast<std::size_t>(l.depth) + 7) / 8;
    const std::size_t step = std::max<std::size_t>(1, l.samples * static_cast<std::size_t>(l.depth) / 8);
    fx::Bytes rows(row_bytes * h);
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<std::uint8_t>(i * 37 % 251);
    std::vector<fx::PngChunk> chunks{fx::ihdr_chunk(w, h, l.depth, l.color), {"tEXt", {'k', 0, 'v'}}};
    if (l.color == 3) chunks.push_back({"PLTE", fx::Bytes(3 * (std::size_t{1} << l.depth) - 3, 0x77)});
    if (l.color == 3) chunks.push_back({"tRNS", {0, 128}});
    const fx::Bytes filtered = fx::filter_rows(rows, row_bytes, step, [](std::size_t y) { return int(y % 5); });
    for (auto& c : fx::idat_chunks(fx::zlib_stream(filtered), 40)) chunks.push_back(c);
    chunks.push_back({"IEND", {}});
    put(out / "png_direct" / l.name, fx::png_file(chunks));
  }
  deflate_quirk_seeds(out / "png_direct");

  put(out / "jpeg" / "rgb", fx::make_rgb_jpeg(13, 7, rgb, 80));
  fx::JpegSpec j;
  j.width = 13, j.height = 7, j.pixels = rgb, j.progressive = true;
  put(out / "jpeg" / "progressive", fx::make_jpeg(j));
  put(out / "jpeg" / "progressive_too_many_scans", fx::repeat_first_jpeg_scan(fx::make_jpeg(j), 600));
  put(out / "jpeg" / "scan_bomb", fx::jpeg_scan_bomb(64, 64, 499));
  // Past the scan count, within the bound on the blocks the scans visit.
  put(out / "jpeg" / "chroma_scans_past_count",
      fx::repeat_jpeg_scan(fx::small_chroma_scans_jpeg(64, 64, fx::test_rgb(64, 64)), fx::kSmallChromaScan, 600));
  j = {};
  j.width = 8, j.height = 8, j.components = 1, j.in_space = JCS_GRAYSCALE, j.pixels = fx::Bytes(64, 99);
  put(out / "jpeg" / "gray", fx::make_jpeg(j));
  j = {};
  j.width = 8, j.height = 8, j.components = 4, j.in_space = JCS_CMYK, j.jpeg_space = JCS_YCCK;
  j.pixels = fx::Bytes(256, 180);
  put(out / "jpeg" / "ycck", fx::make_jpeg(j));

  // EXR seeds carry a leading mode byte (colour space and legacy switch); the header
  // pre-walk takes the same files without it.
  const auto exr_seed = [&](const std::string& name, const std::vector<fx::ExrPart>& parts, std::uint8_t mode) {
    const auto tmp = out / "exr" / (name + ".exr");
    fx::write_exr(tmp, parts);
    fx::Bytes bytes = {mode};
    const fx::Bytes body = fx::read_file(tmp);
    bytes.insert(bytes.end(), body.begin(), body.end());
    std::filesystem::remove(tmp);
    put(out / "exr" / name, bytes);
    put(out / "exr_headers" / name, body);
  };
  auto half = fx::rgb_part(7, 5, Imf::HALF);
  exr_seed("half_zip", {half}, 0);
  half.compression = Imf::NO_COMPRESSION;
  exr_seed("half_raw", {half}, 2);
  auto flt = fx::rgb_part(6, 4, Imf::FLOAT, true);
  flt.compression = Imf::PIZ_COMPRESSION;
  exr_seed("float_piz_alpha", {flt}, 1);
  exr_seed("float_legacy", {flt}, 7);
  auto tiled = fx::rgb_part(9, 9, Imf::HALF);
  tiled.kind = fx::ExrPart::Tiled;
  tiled.tile = 4;
  exr_seed("tiled", {tiled}, 3);
  // Every level mode, more codecs, both line orders, several parts and a scanline part
  // with a tile description: the header values the EXR mutator edits.
  tiled.levels = Imf::MIPMAP_LEVELS;
  tiled.compression = Imf::RLE_COMPRESSION;
  exr_seed("tiled_mipmap_rle", {tiled}, 0);
  tiled.levels = Imf::RIPMAP_LEVELS;
  tiled.compression = Imf::NO_COMPRESSION;
  exr_seed("tiled_ripmap_raw", {tiled}, 1);
  auto coded = fx::rgb_part(11, 35, Imf::HALF);
  coded.order = Imf::DECREASING_Y;
  for (const auto& [name, compression] : {std::pair{"pxr24", Imf::PXR24_COMPRESSION},
                                          {"b44", Imf::B44_COMPRESSION},
                                          {"dwaa", Imf::DWAA_COMPRESSION},
                                          {"zips", Imf::ZIPS_COMPRESSION}}) {
    coded.compression = compression;
    exr_seed(std::string("half_decreasing_") + name, {coded}, 0);
  }
  auto stray = fx::rgb_part(5, 20, Imf::HALF);
  stray.stray_tiles = true;
  stray.tile = 4;
  exr_seed("scanline_with_tiles", {stray}, 0);
  auto sub_part = fx::rgb_part(6, 6, Imf::FLOAT);
  sub_part.kind = fx::ExrPart::Tiled;
  sub_part.tile = 4;
  exr_seed("two_parts_scanline_tiled", {fx::rgb_part(6, 6, Imf::HALF, false, "left."), sub_part}, 0);
  auto deep = fx::rgb_part(3, 2, Imf::HALF);
  deep.kind = fx::ExrPart::Deep;
  fx::write_exr(out / "exr_headers" / "deep_and_flat", {deep, fx::rgb_part(3, 2, Imf::FLOAT)});
  exr_header_seeds(out / "exr_headers");

  int i = 0;
  for (const char* p : {"46CA1E60D9_PNG_%05d.png", "frame_%d.png", "a_%05d_%03d.exr", "%%05d.jpg", "100%_%4d",
                        "x%65535d", "f.v2_%0d", "shot_%s.png"}) {
    put_text(out / "pattern" / ("p" + std::to_string(i++)), p);
  }
  return 0;
}
