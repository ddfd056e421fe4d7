// A dynamically loaded library, owned: closed when the owner goes, unless it was
// told to stay loaded for the rest of the process.
#pragma once

#include <filesystem>
#include <string>

#include "platform/result.h"

namespace tvx {

class DynLib {
 public:
  // Loads the library at `path`, made absolute first so that the loader never runs
  // its own name search. The error is the loader's message.
  static Result<DynLib, std::string> open(const std::filesystem::path& path);

  DynLib(DynLib&& other) noexcept;
  DynLib& operator=(DynLib&& other) noexcept;
  DynLib(const DynLib&) = delete;
  DynLib& operator=(const DynLib&) = delete;
  ~DynLib();

  // The address of an exported symbol, or null.
  void* symbol(const char* name) const noexcept;
  // Keeps the library loaded for the rest of the process; this object lets go of it.
  void keep_loaded() noexcept;
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  DynLib(void* handle, std::filesystem::path path) : handle_(handle), path_(std::move(path)) {}
  void* handle_ = nullptr;
  bool owned_ = true;
  std::filesystem::path path_;
};

}  // namespace tvx
