// Whether a run can use ONNX Runtime's TensorRT provider on this machine, told
// cheaply before any runtime is loaded: an NVIDIA GPU is present, and the provider
// library in the folder of the runtime library the run will load loads itself,
// everything it needs included. Only then does a run speak of building engines.
#pragma once

#include <filesystem>
#include <functional>

namespace tvx {

// What the answer is made of, so that tests can be a GPU machine or not.
struct GpuHost {
  std::function<bool()> nvidia_gpu;                                 // a GPU the NVIDIA driver has found
  std::function<bool(const std::filesystem::path& library)> loads;  // the library loads (and is let go)
};

// The driver's answers under `root` ("/" on a real machine): an entry in
// proc/driver/nvidia/gpus, or a device node dev/nvidia<digits>. Nothing is run.
bool nvidia_gpu_present(const std::filesystem::path& root);

// This machine's answers: nvidia_gpu_present("/"), and a load by the full path.
GpuHost process_gpu_host();

// True when an NVIDIA GPU is present and the TensorRT provider library beside
// `runtime_library` loads. The library is tried only on a GPU machine.
bool tensorrt_usable(const std::filesystem::path& runtime_library, const GpuHost& host);

}  // namespace tvx
