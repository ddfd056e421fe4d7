#include "platform/processors.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>

#include "common/pinned_thread.h"

namespace tvx {
namespace {

TEST(AvailableProcessors, AffinityFirstThenTheStandardLibrarysCount) {
  const struct {
    std::optional<std::size_t> affinity;
    unsigned hardware;
    std::optional<std::size_t> want;
  } cases[] = {
      {4, 64, 4},  // pinned below the machine
      {1, 8, 1},
      {12, 0, 12},                      // the library does not know; the mask does
      {std::nullopt, 8, 8},             // the mask could not be read
      {0, 8, 8},                        // an empty mask says nothing
      {std::nullopt, 0, std::nullopt},  // neither is known
      {0, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(available_processors(c.affinity, c.hardware), c.want)
        << (c.affinity ? *c.affinity : 99) << " " << c.hardware;
  }
}

TEST(AvailableProcessors, FollowTheCpusTheThreadIsPinnedTo) {
  for (const std::size_t cpus : {std::size_t{1}, std::size_t{2}}) {
    const auto seen = test::call_pinned(cpus, [] { return available_processors(); });
    if (!seen) GTEST_SKIP() << "this process may run on fewer than " << cpus << " CPUs";
    EXPECT_EQ(*seen, cpus);
  }
}

}  // namespace
}  // namespace tvx
