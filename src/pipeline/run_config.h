// RunConfig: the settings of one matting run, built by main from the command line
// (directory defaults already resolved) and only read by run().
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/values.h"

namespace tvx {

struct RunConfig {
  std::filesystem::path video;      // directory of the input frames (--video)
  std::string prefix;               // the -p pattern text, unchanged
  std::filesystem::path outputdir;  // created when missing
  std::uint32_t start_frame = 0;    // inclusive
  std::uint32_t end_frame = 0;      // inclusive
  std::string wprefix = "frame_";   // file-name prefix of the mattes
  std::string text_prompt = "person";
  std::filesystem::path models;
  std::filesystem::path enginecache;
  Backend backend = Backend::Auto;
  float threshold = 0.5f;
  EdgeFilter edge = EdgeFilter::Bicubic;
  float alpha_gain = 4.0f;
  std::size_t threads = 0;     // intra-op threads; 0 lets the runtime choose
  std::size_t read_lanes = 0;  // 0: automatic
  Precision precision = Precision::Auto;
  bool allow_unknown_words = false;
  InputColorSpace inputcolorspace = InputColorSpace::Auto;
  bool legacy_exr_normalize = false;
};

}  // namespace tvx
