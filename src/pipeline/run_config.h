// RunConfig: the settings of one matting run, built by main from the command line
// (directory defaults already resolved) and only read by run(). Each setting is held
// once: what the engine takes in `engine`, the rest here. The initialisers are the
// defaults, and the command line's help shows them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/options.h"
#include "platform/values.h"

namespace tvx {

struct RunConfig {
  std::filesystem::path video;      // directory of the input frames (--video)
  std::string prefix;               // the -p pattern text, unchanged
  std::filesystem::path outputdir;  // created when missing
  std::uint32_t start_frame = 0;    // inclusive
  std::uint32_t end_frame = 0;      // inclusive
  std::string wprefix = "frame_";   // file-name prefix of the mattes
  std::size_t read_lanes = 0;       // 0: automatic
  InputColorSpace inputcolorspace = InputColorSpace::Auto;
  bool legacy_exr_normalize = false;
  EngineOptions engine;  // the prompt, the models and cache folders, the backend, the matte's settings

  bool operator==(const RunConfig&) const = default;
};

}  // namespace tvx
