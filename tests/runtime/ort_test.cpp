/*
 * Tests loading the ONNX Runtime library: the order in which its path is searched, and how a
 * library that fails to load or lacks the entry point is reported. It also checks that the loaded
 * runtime is returned to every later request, and that runtime exceptions become engine errors.
 */
#include "runtime/ort.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "common/stand_in.h"

namespace tvx {
namespace {

namespace fs = std::filesystem;

// Builds an environment lookup over a fixed map, so search order can be tested without touching
// the process environment. Names not in the map give nullopt.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    if (auto it = vars.find(std::string(name)); it != vars.end()) return it->second;
    return std::nullopt;
  };
}

// The runtime is loaded once for the test binary, and its API table, absolute library path,
// version and environment must all be set.
TEST(OrtRuntime, LoadsOnceWithQuietEnvironment) {
  OrtRuntime* runtime = test::test_ort_runtime();
  ASSERT_NE(runtime, nullptr);
  EXPECT_NE(runtime->api, nullptr);
  EXPECT_TRUE(runtime->library.is_absolute());
  EXPECT_FALSE(runtime->version.empty());
  EXPECT_TRUE(static_cast<bool>(runtime->env));
  // Later requests return the same runtime, whatever path they name.
  auto again = ort_runtime_from("/nonexistent/libonnxruntime.so");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, runtime);
  EXPECT_EQ(ort_runtime_if_loaded(), runtime);
}

TEST(OrtRuntime, UnloadableLibraryNamesPathAndLoaderMessage) {
  test::TempDir temp("ort_unloadable");
  const auto& dir = temp.path();
  const auto not_elf = dir / "libonnxruntime.so";
  std::ofstream(not_elf) << "not a shared library\n";
  // A file that is not a shared library is refused as RuntimeUnloadable, carrying the path and the
  // loader's own reason.
  auto probed = probe_ort_library(not_elf);
  ASSERT_FALSE(probed.has_value());
  // Not a model: the library is named as what failed to load, with the loader's reason.
  ASSERT_TRUE(probed.error().is<EngineError::RuntimeUnloadable>()) << probed.error().debug();
  const auto& error = probed.error().as<EngineError::RuntimeUnloadable>();
  EXPECT_EQ(error.path, not_elf);
  // glibc names the file it refused.
  EXPECT_NE(error.reason.find(not_elf.string()), std::string::npos) << error.reason;
  const std::string message = probed.error().message();
  // The message starts with the path and a fixed phrase, then the loader's reason, and must not
  // call the file a model.
  EXPECT_TRUE(message.starts_with(not_elf.string() + ": could not load the ONNX Runtime library: " + error.reason))
      << message;
  EXPECT_EQ(message.find("ONNX model"), std::string::npos) << message;

  // A directory at the path, and a missing file, fail the same way.
  EXPECT_FALSE(probe_ort_library(dir).has_value());
  // A directory and a missing file are refused too; only the failure is checked here.
  EXPECT_FALSE(probe_ort_library(dir / "absent.so").has_value());
}

TEST(OrtRuntime, LibraryWithoutEntryPointIsRefused) {
  // Any real shared library that is not the runtime: the C library itself.
  const fs::path libc = "/lib/x86_64-linux-gnu/libc.so.6";
  if (!fs::exists(libc)) GTEST_SKIP() << "no libc at the usual place";
  // libc loads but does not export OrtGetApiBase, and the refusal names that symbol.
  auto probed = probe_ort_library(libc);
  ASSERT_FALSE(probed.has_value());
  EXPECT_NE(probed.error().message().find("does not export OrtGetApiBase"), std::string::npos)
      << probed.error().message();
}

TEST(OrtRuntime, ProbeOfTheRealLibraryReportsItsVersion) {
  // A successful probe gives a non-empty result.
  auto probed = probe_ort_library(test::stand_in_ort_library());
  ASSERT_TRUE(probed.has_value()) << probed.error().message();
  EXPECT_FALSE(probed->empty());
}

TEST(OrtRuntime, LibraryPathSearchOrder) {
  test::TempDir temp("ort_search");
  const auto& root = temp.path();
  const auto exe = root / "exe";
  const auto first = root / "first";
  const auto second = root / "second";
  for (const auto& d : {exe, first, second}) fs::create_directories(d);
  // At first only the second search folder holds a library.
  std::ofstream(second / "libonnxruntime.so") << "x";

  // ORT_DYLIB_PATH is taken as given, existing or not.
  auto given = ort_library_path(env_of({{"ORT_DYLIB_PATH", "/x/y.so"}}), exe);
  ASSERT_TRUE(given.has_value());
  EXPECT_EQ(*given, fs::path("/x/y.so"));

  // Otherwise the executable's folder, then the loader's search folders in order.
  const std::string search = first.string() + ":" + second.string();
  // Neither the executable's folder nor first has the file, so the search returns the one in
  // second.
  auto found = ort_library_path(env_of({{"LD_LIBRARY_PATH", search}}), exe);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, second / "libonnxruntime.so");

  // Once the executable's folder has the library, it wins over every LD_LIBRARY_PATH entry.
  std::ofstream(exe / "libonnxruntime.so") << "x";
  found = ort_library_path(env_of({{"LD_LIBRARY_PATH", search}}), exe);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, exe / "libonnxruntime.so");

  // With no executable folder and no library found, the error lists every path tried, here only
  // first's candidate.
  auto missing = ort_library_path(env_of({{"LD_LIBRARY_PATH", first.string()}}), std::nullopt);
  ASSERT_FALSE(missing.has_value());
  ASSERT_TRUE(missing.error().is<EngineError::RuntimeMissing>());
  EXPECT_EQ(missing.error().as<EngineError::RuntimeMissing>().looked_in,
            std::vector<fs::path>{first / "libonnxruntime.so"});
}

TEST(OrtRuntime, ExceptionsBecomeEngineErrors) {
  OrtRuntime* runtime = test::test_ort_runtime();
  ASSERT_NE(runtime, nullptr);
  try {
    // A missing model file makes the session constructor throw Ort::Exception.
    Ort::Session session(runtime->env, "/nonexistent/model.onnx", Ort::SessionOptions{});
    FAIL() << "expected the runtime to refuse a missing model";
  } catch (const Ort::Exception& e) {
    // engine_error_from_ort keeps the exception's text unchanged as an Inference error, while
    // session_error puts the model name and a fixed phrase before it.
    const EngineError error = engine_error_from_ort(e);
    ASSERT_TRUE(error.is<EngineError::Inference>());
    EXPECT_EQ(error.as<EngineError::Inference>().text, e.what());
    const EngineError session = session_error("m.onnx", e);
    EXPECT_EQ(session.message(), std::string("m.onnx: could not open as an ONNX model: ") + e.what());
  }
}

}  // namespace
}  // namespace tvx
