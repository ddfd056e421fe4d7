// ONNX Runtime reports usage (a device id, an event store under the home folder, a
// log in /tmp, lookups of an events host) unless its opt-out variable is set when the
// library loads. Every program of ours that may load the runtime calls this first
// thing in main: setenv is not safe once other threads may read the environment.
#pragma once

#include <cstdlib>

namespace tvx {

inline constexpr const char* kOrtTelemetryOptOutVar = "ORT_DISABLE_TELEMETRY";

inline void opt_out_of_runtime_telemetry() noexcept {
  ::setenv(kOrtTelemetryOptOutVar, "1", 1);  // NOLINT(concurrency-mt-unsafe): called before any thread starts
}

}  // namespace tvx
