// The main of every test binary: the runtime's telemetry is off before any test can
// load the runtime or start a thread.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/telemetry.h"

int main(int argc, char** argv) {
  tvx::opt_out_of_runtime_telemetry();
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
