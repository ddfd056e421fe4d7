// The thin OS layer of the engine: environment variables, the executable's own
// folder, file facts, library search folders, thread names, and the one table of
// platform file names.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tvx {

// Platform file names, one place for every module that names a library.
inline constexpr std::string_view kOrtLibraryName = "libonnxruntime.so";
// ONNX Runtime loads its TensorRT provider from the runtime library's own folder.
inline constexpr std::string_view kTensorRtProviderLibraryName = "libonnxruntime_providers_tensorrt.so";
inline constexpr std::string_view kRoiAlignPluginName = "libnvinfer_vc_plugin.so.10";
inline constexpr std::array<std::string_view, 3> kTensorRtLibraryNames = {"libnvinfer.so.10", "libnvinfer_plugin.so.10",
                                                                          "libnvonnxparser.so.10"};
inline constexpr std::array<std::string_view, 4> kCudaLibraryNames = {"libcudnn.so.9", "libcudart.so.13",
                                                                      "libcublas.so.13", "libcublasLt.so.13"};
// The variable the dynamic loader searches, and its entry separator.
inline constexpr std::string_view kLibrarySearchVar = "LD_LIBRARY_PATH";
inline constexpr char kLibrarySearchSeparator = ':';

// Looks up one environment variable: its value as the OS holds it (bytes, not
// necessarily UTF-8), or nothing when absent. A present but empty variable is "".
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

std::optional<std::string> env_var(std::string_view name);
// The process environment as an EnvLookup.
EnvLookup process_env();
// Sets a variable for the rest of the process. False when the OS refuses.
bool set_env_var(std::string_view name, std::string_view value);

// The running executable's full path (/proc/self/exe) and its folder; nothing when
// the path cannot be read or has no folder part.
std::optional<std::filesystem::path> executable_path();
std::optional<std::filesystem::path> executable_dir();

// True when the path's metadata, links followed, can be read and says a regular
// file. Every failure counts as "no file".
bool is_file(const std::filesystem::path& path) noexcept;
// Size in bytes of the file at `path`, links followed; 0 when unreadable.
std::uint64_t file_size_or_zero(const std::filesystem::path& path) noexcept;

// Splits a library search variable's value into folders, in order. An empty entry
// stays an empty path, which the loader reads as the current folder.
std::vector<std::filesystem::path> split_search_path(std::string_view value);

// Library search folders: the executable's folder (when known), then every entry
// of the loader's search variable (when set).
std::vector<std::filesystem::path> library_search_dirs(const std::optional<std::filesystem::path>& exe_dir,
                                                       const std::optional<std::string>& search_var_value);
std::vector<std::filesystem::path> library_search_dirs();

// Names the calling thread, cut to the OS limit of 15 bytes (never inside a UTF-8
// sequence). False when the OS refuses, which callers may ignore.
bool set_current_thread_name(std::string_view name);

}  // namespace tvx
