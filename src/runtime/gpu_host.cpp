/*
 * Tells whether the TensorRT provider can run here without loading the runtime. The driver's
 * entries under a root are listed for a GPU, and only then is the provider library beside the
 * runtime library opened by full path. GpuHost carries both checks as functions, so
 * tensorrt_usable runs the same way on a real machine and in tests.
 */
#include "runtime/gpu_host.h"

#include <algorithm>
#include <string>
#include <system_error>

#include "platform/dynlib.h"
#include "platform/env.h"

namespace tvx {

namespace {

bool any_entry(const std::filesystem::path& dir, bool (*wanted)(const std::string& name)) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return false;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (wanted(it->path().filename().string())) return true;
  }
  return false;  // a listing that breaks off found nothing more
}

// nvidia0, nvidia1...; not nvidiactl, nvidia-uvm or nvidia-modeset, which a driver
// makes without any GPU.
bool gpu_device_node(const std::string& name) {
  const std::string prefix = "nvidia";
  // Needs at least one character after the prefix, all of them digits: "nvidia0" and "nvidia12"
  // match, but "nvidia", "nvidiactl" and "nvidia-uvm" do not.
  if (name.size() <= prefix.size() || !name.starts_with(prefix)) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

bool any_name(const std::string&) { return true; }

}  // namespace

bool nvidia_gpu_present(const std::filesystem::path& root) {
  return any_entry(root / "proc/driver/nvidia/gpus", any_name) || any_entry(root / "dev", gpu_device_node);
}

GpuHost process_gpu_host() {
  GpuHost host;
  host.nvidia_gpu = [] { return nvidia_gpu_present("/"); };
  host.loads = [](const std::filesystem::path& library) { return is_file(library) && DynLib::open(library); };
  return host;
}

bool tensorrt_usable(const std::filesystem::path& runtime_library, const GpuHost& host) {
  // An unset check counts as no, and the library is opened only once a GPU has been seen.
  if (!host.nvidia_gpu || !host.nvidia_gpu()) return false;
  return host.loads && host.loads(runtime_library.parent_path() / std::string(kTensorRtProviderLibraryName));
}

}  // namespace tvx
