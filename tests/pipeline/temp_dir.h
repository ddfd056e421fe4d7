// The shared temporary folder, and a file writer for the pipeline tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "common/temp_dir.h"

namespace tvx::testing {

using test::TempDir;

inline void touch(const std::filesystem::path& p, const std::string& content = "x") {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

}  // namespace tvx::testing
