// The --read-lanes and --threads caps count the processors this process may run on,
// not the machine's: pinned to one CPU, both are at their floors (which only a machine
// of more than 8 processors tells from the machine's count).
#include <gtest/gtest.h>

#include <utility>

#include "cli/cli.h"
#include "common/pinned_thread.h"

namespace tvx {
namespace {

TEST(ProcessorCaps, FollowTheCpusTheProcessMayRunOn) {
  const auto pinned = test::call_pinned(1, [] { return std::pair(max_read_lanes(), max_intra_op_threads()); });
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->first, 16u);
  EXPECT_EQ(pinned->second, 64u);
}

}  // namespace
}  // namespace tvx
