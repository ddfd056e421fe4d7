// The names in a folder, links included; empty when it is not a folder.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <system_error>

namespace tvx::test {

inline std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
  return names;
}

}  // namespace tvx::test
