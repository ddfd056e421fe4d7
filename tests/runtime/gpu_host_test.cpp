// Whether a run may speak of TensorRT: the driver's traces of a GPU in a fixture
// root, and the provider library beside the runtime, asked only on a GPU machine.
#include "runtime/gpu_host.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/stand_in.h"

namespace tvx {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

TEST(GpuHost, DriverTracesOfAGpu) {
  struct Case {
    std::string what;
    std::vector<std::string> dirs;   // made under the root
    std::vector<std::string> files;  // made under the root
    bool gpu;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, {}, false},
      {"a driver that found a GPU", {"proc/driver/nvidia/gpus/0000:01:00.0"}, {}, true},
      {"a driver that found none", {"proc/driver/nvidia/gpus"}, {}, false},
      {"a device node", {}, {"dev/nvidia0"}, true},
      {"a second device node", {}, {"dev/nvidia12"}, true},
      {"only the driver's control nodes", {}, {"dev/nvidiactl", "dev/nvidia-uvm", "dev/nvidia-modeset"}, false},
      {"another vendor's nodes", {"dev/dri"}, {"dev/nvidia"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root("gpu_host");
    fs::create_directories(root / "dev");
    for (const auto& d : c.dirs) fs::create_directories(root.path() / d);
    for (const auto& f : c.files) std::ofstream(root.path() / f).flush();
    EXPECT_EQ(nvidia_gpu_present(root.path()), c.gpu);
  }
}

TEST(GpuHost, ProviderLibraryBesideTheRuntimeIsAskedOnlyOnAGpuMachine) {
  const fs::path runtime = "/opt/ort/lib/libonnxruntime.so";
  struct Case {
    bool gpu;
    bool loads;
    bool usable;
  };
  for (const Case c : {Case{false, true, false}, Case{true, false, false}, Case{true, true, true}}) {
    SCOPED_TRACE(std::to_string(c.gpu) + std::to_string(c.loads));
    std::vector<fs::path> asked;
    GpuHost host;
    host.nvidia_gpu = [&] { return c.gpu; };
    host.loads = [&](const fs::path& library) {
      asked.push_back(library);
      return c.loads;
    };
    EXPECT_EQ(tensorrt_usable(runtime, host), c.usable);
    EXPECT_EQ(asked, c.gpu ? std::vector<fs::path>{"/opt/ort/lib/libonnxruntime_providers_tensorrt.so"}
                           : std::vector<fs::path>{});
  }
}

TEST(GpuHost, ThisMachinesLoaderDecidesWhatLoads) {
  TempDir dir("gpu_host_load");
  const auto loads = process_gpu_host().loads;
  EXPECT_FALSE(loads(dir / "absent.so"));
  std::ofstream(dir / "text.so") << "not a library\n";
  EXPECT_FALSE(loads(dir / "text.so"));
  fs::create_directories(dir / "folder.so");
  EXPECT_FALSE(loads(dir / "folder.so"));
  // Any real library will do: the runtime the build ships.
  EXPECT_TRUE(loads(test::stand_in_ort_library()));
}

}  // namespace
}  // namespace tvx
