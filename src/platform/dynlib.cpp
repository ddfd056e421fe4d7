/*
 * Owns one dlopen handle in a move-only object: open makes the path absolute (keeping it as given
 * if that fails), loads with every symbol bound at once and kept out of the global scope, and
 * reports the loader's message on failure. Destruction or move-assignment closes the handle unless
 * keep_loaded has cleared ownership.
 */
#include "platform/dynlib.h"

#include <dlfcn.h>

#include <system_error>
#include <utility>

namespace tvx {

Result<DynLib, std::string> DynLib::open(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path full = std::filesystem::absolute(path, ec);
  if (ec) full = path;
  // A name without a slash would make dlopen search; an absolute path never does.
  void* handle = ::dlopen(full.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* message = ::dlerror();
    // dlerror can return null, hence the fallback text.
    return fail(std::string(message != nullptr ? message : "the library could not be loaded"));
  }
  return DynLib(handle, std::move(full));
}

DynLib::DynLib(DynLib&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), owned_(other.owned_), path_(std::move(other.path_)) {}

DynLib& DynLib::operator=(DynLib&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr && owned_) ::dlclose(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
    owned_ = other.owned_;
    path_ = std::move(other.path_);
  }
  return *this;
}

DynLib::~DynLib() {
  if (handle_ != nullptr && owned_) ::dlclose(handle_);
}

void* DynLib::symbol(const char* name) const noexcept {
  if (handle_ == nullptr) return nullptr;
  return ::dlsym(handle_, name);
}

void DynLib::keep_loaded() noexcept { owned_ = false; }

}  // namespace tvx
