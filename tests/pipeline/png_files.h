// Tiny PNG frames for the pipeline tests, through libpng's simplified API: an RGB
// frame whose size tells it apart, and a reader for the mattes the run writes.
#pragma once

#include <png.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <vector>

namespace tvx::testing {

inline void write_rgb_png(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                          const std::vector<std::uint8_t>& rgb) {
  std::filesystem::create_directories(path.parent_path());
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGB;
  if (!png_image_write_to_file(&image, path.c_str(), 0, rgb.data(), 0, nullptr))
    throw std::runtime_error("cannot write test frame " + path.string());
}

inline void write_rgb_png(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                          std::uint8_t shade = 90) {
  std::vector<std::uint8_t> rgb(std::size_t{width} * height * 3);
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(shade + i % 7);
  write_rgb_png(path, width, height, rgb);
}

struct GrayImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// Nothing when the file is missing or is not a PNG.
inline std::optional<GrayImage> read_gray_png(const std::filesystem::path& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
  image.format = PNG_FORMAT_GRAY;
  GrayImage out;
  out.width = image.width;
  out.height = image.height;
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) return std::nullopt;
  return out;
}

}  // namespace tvx::testing
