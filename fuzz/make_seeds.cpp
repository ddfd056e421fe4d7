// Writes a few small valid PNG, JPEG and EXR files and patterns into
// <out>/{png,jpeg,exr,pattern}/ as starting corpora for the fuzz targets.
#include <filesystem>
#include <fstream>
#include <string>

#include "io/exr_fixtures.h"
#include "io/fixtures.h"

namespace fx = tvx::fixtures;

namespace {

void put(const std::filesystem::path& p, const fx::Bytes& b) { fx::write_file(p, b); }

void put_text(const std::filesystem::path& p, const std::string& s) { put(p, fx::Bytes(s.begin(), s.end())); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::filesystem::path out = argv[1];
  for (const char* d : {"png", "jpeg", "exr", "pattern"}) std::filesystem::create_directories(out / d);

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

  put(out / "jpeg" / "rgb", fx::make_rgb_jpeg(13, 7, rgb, 80));
  fx::JpegSpec j;
  j.width = 13, j.height = 7, j.pixels = rgb, j.progressive = true;
  put(out / "jpeg" / "progressive", fx::make_jpeg(j));
  j = {};
  j.width = 8, j.height = 8, j.components = 1, j.in_space = JCS_GRAYSCALE, j.pixels = fx::Bytes(64, 99);
  put(out / "jpeg" / "gray", fx::make_jpeg(j));
  j = {};
  j.width = 8, j.height = 8, j.components = 4, j.in_space = JCS_CMYK, j.jpeg_space = JCS_YCCK;
  j.pixels = fx::Bytes(256, 180);
  put(out / "jpeg" / "ycck", fx::make_jpeg(j));

  // EXR seeds carry a leading mode byte (colour space and legacy switch).
  const auto exr_seed = [&](const std::string& name, const fx::ExrPart& part, std::uint8_t mode) {
    const auto tmp = out / "exr" / (name + ".exr");
    fx::write_exr(tmp, part);
    fx::Bytes bytes = {mode};
    const fx::Bytes body = fx::read_file(tmp);
    bytes.insert(bytes.end(), body.begin(), body.end());
    std::filesystem::remove(tmp);
    put(out / "exr" / name, bytes);
  };
  auto half = fx::rgb_part(7, 5, Imf::HALF);
  exr_seed("half_zip", half, 0);
  half.compression = Imf::NO_COMPRESSION;
  exr_seed("half_raw", half, 2);
  auto flt = fx::rgb_part(6, 4, Imf::FLOAT, true);
  flt.compression = Imf::PIZ_COMPRESSION;
  exr_seed("float_piz_alpha", flt, 1);
  exr_seed("float_legacy", flt, 7);
  auto tiled = fx::rgb_part(9, 9, Imf::HALF);
  tiled.kind = fx::ExrPart::Tiled;
  tiled.tile = 4;
  exr_seed("tiled", tiled, 3);

  int i = 0;
  for (const char* p : {"46CA1E60D9_PNG_%05d.png", "frame_%d.png", "a_%05d_%03d.exr", "%%05d.jpg", "100%_%4d",
                        "x%65535d", "f.v2_%0d", "shot_%s.png"}) {
    put_text(out / "pattern" / ("p" + std::to_string(i++)), p);
  }
  return 0;
}
