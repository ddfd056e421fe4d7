/*
 * Tests how the engine finds its models folder, its engine cache folder and the ONNX Runtime
 * library. Each lookup takes its environment as an EnvLookup built from a plain map, so the rules
 * for TOVARENIX_MODELS, the cache variables and ORT_DYLIB_PATH are checked without touching the
 * real environment. The library search runs on temporary folders where touch creates the files to
 * be found. A RuntimeMissing error's looked_in list shows which paths were tried and in what
 * order. Only find_onnx_runtime and the platform helpers use real process state, and that test
 * restores ORT_DYLIB_PATH before it asserts.
 */
#include "engine/dirs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include <pthread.h>

#include "common/stand_in.h"

namespace tvx {
namespace {

namespace fs = std::filesystem;
using Vars = std::map<std::string, std::string>;

// Answers only for names in the map. A name mapped to an empty string comes back as present, which
// is how these tests tell an empty variable from an unset one.
EnvLookup env_of(Vars vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    if (auto it = vars.find(std::string(name)); it != vars.end()) return it->second;
    return std::nullopt;
  };
}

// Creates or truncates the file with one byte so that it exists as a regular file; the lookups
// check only that a file is there, not what it holds.
void touch(const fs::path& path) { std::ofstream(path) << "x"; }

// Reads the tried paths from a RuntimeMissing failure; each caller asserts the failure before
// calling this.
std::vector<fs::path> looked_in(const EngineResult<OrtLocation>& result) {
  return result.error().as<EngineError::RuntimeMissing>().looked_in;
}

// The models folder comes from TOVARENIX_MODELS whenever it is set, even to an empty string.
// Otherwise it is a models folder beside the executable, and a relative models path when neither
// is known.
TEST(DefaultModelsDir, SearchOrder) {
  struct Case {
    const char* what;
    Vars vars;
    std::optional<fs::path> exe_dir;
    fs::path want;
  };
  const std::vector<Case> cases = {
      {"variable wins over the executable", {{"TOVARENIX_MODELS", "/m"}}, fs::path("/opt/t"), "/m"},
      {"empty variable is used as given", {{"TOVARENIX_MODELS", ""}}, fs::path("/opt/t"), ""},
      {"beside the executable", {}, fs::path("/opt/t"), "/opt/t/models"},
      {"relative when nothing is known", {}, std::nullopt, "models"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(default_models_dir(env_of(c.vars), c.exe_dir), c.want) << c.what;
  }
}

TEST(DefaultEngineCacheDir, FirstRuleThatApplies) {
  const Vars all = {{"TOVARENIX_ENGINE_CACHE", "/c"},
                    {"LOCALAPPDATA", "/l"},
                    {"USERPROFILE", "/u"},
                    {"XDG_CACHE_HOME", "/x"},
                    {"HOME", "/h"}};
  // The expected folder for each rule, in priority order, each with its own suffix appended to the
  // variable's value.
  const std::vector<std::pair<std::string, fs::path>> order = {
      {"TOVARENIX_ENGINE_CACHE", "/c"},
      {"LOCALAPPDATA", "/l/Tovarenix/engines"},
      {"USERPROFILE", "/u/AppData/Local/Tovarenix/engines"},
      {"XDG_CACHE_HOME", "/x/tovarenix/engines"},
      {"HOME", "/h/.cache/tovarenix/engines"},
  };
  // Drop the variables one by one from the front: each time the next rule decides.
  Vars vars = all;
  // Each pass checks the rule currently on top, then erases its variable so that the next pass
  // sees the following rule.
  for (const auto& [name, want] : order) {
    EXPECT_EQ(default_engine_cache_dir(env_of(vars)), want) << name;
    vars.erase(name);
  }
  // With every variable gone, the cache falls back to a relative engines folder.
  EXPECT_EQ(default_engine_cache_dir(env_of(vars)), fs::path("engines"));
  // A present but empty value still counts as set.
  EXPECT_EQ(default_engine_cache_dir(env_of({{"XDG_CACHE_HOME", ""}, {"HOME", "/h"}})), fs::path("tovarenix/engines"));
}

// When ORT_DYLIB_PATH is set, only its value is checked, and a hit is reported with from_env set.
TEST(FindOnnxRuntime, DylibPathVariableIsTheOnlyPlaceWhenSet) {
  test::TempDir temp("dirs_env");
  const auto exe = temp.path() / "exe";
  fs::create_directories(exe);
  touch(exe / "libonnxruntime.so");
  const auto lib = temp.path() / "lib.so";
  touch(lib);

  auto ok = locate_onnx_runtime("models", env_of({{"ORT_DYLIB_PATH", lib.string()}}), exe);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->path, lib);
  EXPECT_TRUE(ok->from_env);

  // A folder, a missing file and an empty value fail, naming only that value,
  // even though a library lies beside the executable.
  for (const std::string& value : {temp.path().string(), (temp.path() / "absent.so").string(), std::string()}) {
    // The error still names the default library file, while looked_in holds only the variable's
    // value; an empty value gives one empty path.
    auto missing = locate_onnx_runtime("models", env_of({{"ORT_DYLIB_PATH", value}}), exe);
    ASSERT_FALSE(missing.has_value()) << value;
    EXPECT_EQ(missing.error().as<EngineError::RuntimeMissing>().name, "libonnxruntime.so");
    EXPECT_EQ(looked_in(missing), std::vector<fs::path>{fs::path(value)});
  }
}

TEST(FindOnnxRuntime, ExecutableFolderThenModelsFolder) {
  test::TempDir temp("dirs_search");
  const auto exe = temp.path() / "exe";
  const auto models = temp.path() / "models";
  fs::create_directories(exe);
  fs::create_directories(models);

  // With no variable, the executable folder is tried before the models folder, and the failure
  // lists both in that order.
  auto none = locate_onnx_runtime(models, env_of({}), exe);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(looked_in(none), (std::vector<fs::path>{exe / "libonnxruntime.so", models / "libonnxruntime.so"}));
  // The message puts the library name first, then the tried paths joined by commas, then how to
  // supply the library.
  EXPECT_EQ(none.error().message(),
            "could not find libonnxruntime.so. Looked in: " + (exe / "libonnxruntime.so").string() + ", " +
                (models / "libonnxruntime.so").string() +
                ". Fetch it with scripts/fetch_onnxruntime.sh and set ORT_DYLIB_PATH, or put it beside the "
                "executable.");

  // Without a known executable folder, only the models folder is tried.
  auto no_exe = locate_onnx_runtime(models, env_of({}), std::nullopt);
  ASSERT_FALSE(no_exe.has_value());
  EXPECT_EQ(looked_in(no_exe), std::vector<fs::path>{models / "libonnxruntime.so"});

  touch(models / "libonnxruntime.so");
  auto in_models = locate_onnx_runtime(models, env_of({}), exe);
  ASSERT_TRUE(in_models.has_value());
  EXPECT_EQ(in_models->path, models / "libonnxruntime.so");
  EXPECT_FALSE(in_models->from_env);

  // Once both folders hold the library, the one beside the executable wins.
  touch(exe / "libonnxruntime.so");
  auto beside = locate_onnx_runtime(models, env_of({}), exe);
  ASSERT_TRUE(beside.has_value());
  EXPECT_EQ(beside->path, exe / "libonnxruntime.so");
}

TEST(FindOnnxRuntime, SetsTheVariableForTheProcess) {
  // The process form: with ORT_DYLIB_PATH already naming a file nothing changes;
  // this test binary's environment is restored whatever happens.
  const auto saved = env_var("ORT_DYLIB_PATH");
  test::TempDir temp("dirs_process");
  touch(temp.path() / "libonnxruntime.so");
  ::unsetenv("ORT_DYLIB_PATH");
  // With the variable unset, the search finds the library in the given folder and writes its path
  // into ORT_DYLIB_PATH for the whole process.
  auto found = find_onnx_runtime(temp.path());
  const auto after = env_var("ORT_DYLIB_PATH");
  if (saved) set_env_var("ORT_DYLIB_PATH", *saved);
  else ::unsetenv("ORT_DYLIB_PATH");
  ASSERT_TRUE(found.has_value()) << found.error().message();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(fs::path(*after), temp.path() / "libonnxruntime.so");
}

TEST(OrtPresent, Table) {
  test::TempDir temp("dirs_present");
  const auto exe = temp.path() / "exe";
  const auto empty_exe = temp.path() / "empty";
  fs::create_directories(exe);
  fs::create_directories(empty_exe);
  touch(exe / "libonnxruntime.so");
  const std::string lib = (exe / "libonnxruntime.so").string();
  const std::string absent = (temp.path() / "absent.so").string();

  // A variable naming a file counts even when the executable folder has none. One naming a missing
  // file or a folder does not count, even with a library beside the executable.
  EXPECT_TRUE(ort_present(env_of({{"ORT_DYLIB_PATH", lib}}), empty_exe));
  EXPECT_FALSE(ort_present(env_of({{"ORT_DYLIB_PATH", absent}}), exe));
  EXPECT_FALSE(ort_present(env_of({{"ORT_DYLIB_PATH", exe.string()}}), exe));  // a folder
  // Without the variable, presence follows the executable folder, and with no executable folder
  // known the answer is true.
  EXPECT_TRUE(ort_present(env_of({}), exe));
  EXPECT_FALSE(ort_present(env_of({}), empty_exe));
  EXPECT_TRUE(ort_present(env_of({}), std::nullopt));
}

TEST(PlatformEnv, ExecutableFolderAndSearchPath) {
  const auto dir = executable_dir();
  ASSERT_TRUE(dir.has_value());
  EXPECT_TRUE(is_file(*dir / "tvx_engine_tests"));
  // Empty entries between separators are kept as empty paths, not dropped.
  EXPECT_EQ(split_search_path("/a::/b"), (std::vector<fs::path>{"/a", "", "/b"}));
  // The executable folder comes first, then each search-path entry in order.
  EXPECT_EQ(library_search_dirs(fs::path("/e"), std::string("/a:/b")), (std::vector<fs::path>{"/e", "/a", "/b"}));
  EXPECT_EQ(library_search_dirs(std::nullopt, std::nullopt), std::vector<fs::path>{});
}

TEST(PlatformEnv, ThreadNamesAreCutToFifteenBytes) {
  auto name_of_thread = [](std::string_view name) {
    std::string got;
    // The name is set and read back inside a fresh thread, so the test thread's own name stays
    // unchanged.
    std::thread([&] {
      set_current_thread_name(name);
      char buffer[32] = {};
      pthread_getname_np(pthread_self(), buffer, sizeof buffer);
      got = buffer;
    }).join();
    return got;
  };
  EXPECT_EQ(name_of_thread("sam3-load"), "sam3-load");
  EXPECT_EQ(name_of_thread("sam3-encode-prompts"), "sam3-encode-pro");
  // Fourteen ASCII bytes and a two-byte character: the character is left out whole.
  EXPECT_EQ(name_of_thread("abcdefghijklmn\xC3\xA9"), "abcdefghijklmn");
}

}  // namespace
}  // namespace tvx
