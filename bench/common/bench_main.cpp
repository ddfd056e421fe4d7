// The main of the benchmarks that need nothing of their own: the runtime's telemetry
// is off before any benchmark loads the runtime or starts a thread.
#include <benchmark/benchmark.h>

#include "runtime/telemetry.h"

int main(int argc, char** argv) {
  tvx::opt_out_of_runtime_telemetry();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
