// Writes a numbered sample sequence: a bright, saturated disc moving across a dim,
// textured background, as PNG, JPEG or scene-linear half EXR frames.
//   tvx_make_frames DIR FORMAT COUNT WIDTH HEIGHT [FIRST]   (FORMAT: png, jpg or exr)
// Files are DIR/frame_%05d.FORMAT, numbered from FIRST (default 1001).
#include <ImfArray.h>
#include <ImfRgbaFile.h>
#include <jpeglib.h>
#include <png.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Frame buffer shared by all three writers: 8-bit RGB, interleaved and row-major, so pixel (x, y)
// starts at byte (y * width + x) * 3.
struct Image {
  int width;
  int height;
  std::vector<unsigned char> rgb;
};

Image render(int width, int height, int index, int count) {
  Image img{width, height, std::vector<unsigned char>(std::size_t(width) * height * 3)};
  // t runs from 0 on the first frame to 1 on the last; a single-frame sequence uses 0.5, which
  // centres the disc. For example, with count 5 and index 2, t is 0.5.
  const double t = count > 1 ? double(index) / (count - 1) : 0.5;
  // The centre slides from 20% to 80% of the width. Vertically it completes one sine period, about
  // ±15% of the height around the middle.
  const double cx = width * (0.2 + 0.6 * t);
  const double cy = height * (0.5 + 0.15 * std::sin(6.28318 * t));
  // The radius is 22% of the shorter side, so a 1920x1080 frame gets a radius of about 237.6
  // pixels.
  const double r = std::min(width, height) * 0.22;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      unsigned char* p = &img.rgb[(std::size_t(y) * width + x) * 3];
      const double d = std::hypot(x - cx, y - cy);
      if (d < r) {
        p[0] = 235, p[1] = 60, p[2] = 40;
      } else {
        // This draws a 16-pixel checkerboard whose cells alternate between grey 60 and grey 72.
        const int g = 60 + ((x / 16 + y / 16) % 2) * 12;
        p[0] = p[1] = p[2] = static_cast<unsigned char>(g);
      }
    }
  return img;
}

bool write_png(const std::string& path, const Image& img) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng jumps back here on any later error, so the struct and the file are released before
  // returning false.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return false;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, img.width, img.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Level 1 favours write speed over file size.
  png_set_compression_level(png, 1);
  png_write_info(png, info);
  for (int y = 0; y < img.height; ++y)
    png_write_row(png, const_cast<png_bytep>(&img.rgb[std::size_t(y) * img.width * 3]));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::fclose(f) == 0;
}

bool write_jpeg(const std::string& path, const Image& img) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  jpeg_compress_struct cinfo;
  jpeg_error_mgr jerr;
  // With the standard error manager, a libjpeg error ends the process instead of returning false.
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, f);
  cinfo.image_width = img.width;
  cinfo.image_height = img.height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // The defaults depend on in_color_space, so they must be set after it.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 90, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  // jpeg_write_scanlines advances next_scanline by the rows it accepts, which ends the loop after
  // the last row.
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(&img.rgb[std::size_t(cinfo.next_scanline) * img.width * 3]);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return std::fclose(f) == 0;
}

float srgb_to_linear(unsigned char v) {
  const float c = static_cast<float>(v) / 255.0f;
  // This is the standard sRGB decoding curve. For example, 255 maps to 1.0, and 60 maps to about
  // 0.045.
  return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}

bool write_exr(const std::string& path, const Image& img) {
  try {
    // Array2D takes rows first, so it is indexed as pixels[y][x].
    Imf::Array2D<Imf::Rgba> pixels(img.height, img.width);
    for (int y = 0; y < img.height; ++y)
      for (int x = 0; x < img.width; ++x) {
        const unsigned char* p = &img.rgb[(std::size_t(y) * img.width + x) * 3];
        pixels[y][x] = Imf::Rgba(srgb_to_linear(p[0]), srgb_to_linear(p[1]), srgb_to_linear(p[2]), 1.0f);
      }
    // WRITE_RGB stores no alpha channel. The pixel aspect ratio is 1, and the screen window is
    // centred at 0,0 with width 1.
    Imf::RgbaOutputFile file(path.c_str(), img.width, img.height, Imf::WRITE_RGB, 1, Imath::V2f(0, 0), 1,
                             Imf::INCREASING_Y, Imf::ZIP_COMPRESSION);
    // The strides are counted in Rgba elements: 1 to move across a row and width to move down a
    // row.
    file.setFrameBuffer(&pixels[0][0], 1, img.width);
    file.writePixels(img.height);
    return true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tvx_make_frames: %s\n", e.what());
    return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: tvx_make_frames DIR FORMAT COUNT WIDTH HEIGHT [FIRST]\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const std::string format = argv[2];
  // atoi yields 0 for non-numeric text, so such input is rejected by the check below.
  const int count = std::atoi(argv[3]);
  const int width = std::atoi(argv[4]);
  const int height = std::atoi(argv[5]);
  const int first = argc > 6 ? std::atoi(argv[6]) : 1001;
  if (count <= 0 || width <= 0 || height <= 0 || (format != "png" && format != "jpg" && format != "exr")) {
    std::fprintf(stderr, "tvx_make_frames: bad arguments\n");
    return 2;
  }
  std::filesystem::create_directories(dir);
  for (int i = 0; i < count; ++i) {
    char name[64];
    // For example, with first 1001 and i 0, this gives frame_01001.png.
    std::snprintf(name, sizeof name, "frame_%05d.%s", first + i, format.c_str());
    const std::string path = (dir / name).string();
    const Image img = render(width, height, i, count);
    // The format was already validated, so the last branch only ever sees "exr".
    const bool ok = format == "png"   ? write_png(path, img)
                    : format == "jpg" ? write_jpeg(path, img)
                                      : write_exr(path, img);
    if (!ok) {
      std::fprintf(stderr, "tvx_make_frames: could not write %s\n", path.c_str());
      // The run stops at the first failure, and frames written before it stay on disk.
      return 1;
    }
  }
  return 0;
}
