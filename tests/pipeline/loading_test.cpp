#include "pipeline/loading.h"

#include <gtest/gtest.h>

namespace tvx {
namespace {

TEST(OneTimeWork, ExpectLine) {
  const struct {
    OneTimeWork work;
    std::optional<std::string> want;
  } cases[] = {
      {{false, 0}, std::nullopt},
      {{false, 1}, "~30s encoding 1 new concept (once per prompt; cached)"},
      {{false, 2}, "~1m 00s encoding 2 new concepts (once per prompt; cached)"},
      {{true, 0}, "1m 50s-4m 40s building TensorRT engines for this GPU (once per machine; cached)"},
      {{true, 1},
       "1m 50s-4m 40s building TensorRT engines for this GPU (once per machine; cached), then ~30s "
       "encoding 1 new concept (once per prompt; cached)"},
  };
  for (const auto& c : cases) EXPECT_EQ(expect_text(c.work), c.want);
}

TEST(OneTimeWork, WaitingNotices) {
  EXPECT_EQ(waiting_notice({true, 3}, 2.1),
            "preparing the GPU for SAM3 \u2014 2s so far, usually 2-5 min. This happens once on "
            "this machine; later takes start in seconds.");
  EXPECT_EQ(waiting_notice({false, 1}, 4.0),
            "encoding 1 new concept \u2014 4s so far, about 30s. This happens once per prompt; it is "
            "cached afterwards.");
  EXPECT_EQ(waiting_notice({false, 3}, 64.0),
            "encoding 3 new concepts \u2014 1m 04s so far, about 1m 30s. This happens once per "
            "prompt; it is cached afterwards.");
  EXPECT_EQ(waiting_notice({false, 0}, 2.0), "loading the SAM3 models \u2014 2s so far.");
}

TEST(OneTimeWork, FirstRunNoticeAndBackends) {
  EXPECT_EQ(first_run_notice(),
            "engine:  building TensorRT engines \u2014 first run on this machine, expect several \n"
            "minutes. Cached in the directory below; later runs load them in seconds.");
  for (Backend b : {Backend::Auto, Backend::TensorRt, Backend::Cuda}) EXPECT_TRUE(may_build_engines(b));
  for (Backend b : {Backend::Cpu, Backend::CoreMl, Backend::Mlx, Backend::Null}) EXPECT_FALSE(may_build_engines(b));
}

}  // namespace
}  // namespace tvx
