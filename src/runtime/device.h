// The device the bound frame path keeps its tensors on, in one place: the memory
// name bound buffers must live in, the providers the in-memory graphs register,
// and the host-to-device tensor copy. The product binds on "Cuda" memory of device 0
// with the CUDA provider; the CPU profile ("Cpu", no provider) runs the very same
// path on the CPU provider, which is how it is exercised on machines without a GPU.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "runtime/graph.h"

namespace tvx {

struct DeviceProfile {
  std::string memory_name;  // what a bound buffer's memory info must be called
  int device_id = 0;
  std::vector<GraphProvider> graph_providers;  // registered by every in-memory graph
};

DeviceProfile cuda_device_profile();  // "Cuda", device 0, CUDA with device_id "0" (optional)
DeviceProfile cpu_device_profile();   // "Cpu", device 0, no provider

// Device memory of the profile: device allocator, default memory type.
Ort::MemoryInfo device_memory(const DeviceProfile& profile);
// Host memory as the graphs bind it: "Cpu", device allocator, device 0, default type.
Ort::MemoryInfo host_memory_info();

// Copies host tensors into existing tensors of the same element type and shape on
// the device, in place (the destination keeps its address): a one-node Identity
// graph per element type whose output is bound to the destination. Works on any
// runtime offering the Model Editor API, unlike the runtime's own tensor copy.
class DeviceCopy {
 public:
  // Builds the f32 and bool copy graphs ("<device copy>") with the profile's providers.
  static EngineResult<DeviceCopy> create(const DeviceProfile& profile);

  DeviceCopy(DeviceCopy&&) noexcept;
  DeviceCopy& operator=(DeviceCopy&&) noexcept;
  ~DeviceCopy();

  // Inference with the runtime's text on failure; Shape when the two tensors differ
  // in element type or element count, or the type has no copy graph.
  EngineResult<void> copy(const Ort::Value& source, Ort::Value& destination);

 private:
  DeviceCopy();
  struct Graphs;
  std::unique_ptr<Graphs> graphs_;
};

}  // namespace tvx
