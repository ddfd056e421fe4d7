// Text to match literally inside a std::regex pattern.
#pragma once

#include <string>

namespace tvx::test {

inline std::string regex_escape(const std::string& text) {
  static const std::string special = R"(\^$.|?*+()[]{})";
  std::string out;
  for (char c : text) {
    if (special.find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace tvx::test
