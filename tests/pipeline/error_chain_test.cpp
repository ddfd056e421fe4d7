/*
 * Tests that ErrorChain prints each added context outermost first, joined by colons, ahead of the
 * root error's message. It finds a typed root only when one was given.
 */
#include "pipeline/error_chain.h"

#include <gtest/gtest.h>

#include "core/error.h"
#include "pipeline/frame_plan.h"

namespace tvx {
namespace {

TEST(ErrorChain, PrintsContextsOverTheRoot) {
  ErrorChain e = ErrorChain(EngineError(EngineError::Inference{"boom"})).context("frame 00042");
  EXPECT_EQ(e.to_string(), "frame 00042: inference failed: boom");
  EXPECT_EQ(e.top(), "frame 00042");
  EXPECT_EQ(e.chain(), (std::vector<std::string>{"frame 00042", "inference failed: boom"}));
  ASSERT_NE(e.root_as<EngineError>(), nullptr);
  EXPECT_TRUE(e.root_as<EngineError>()->is<EngineError::Inference>());
  // root_as returns null for any type other than the root's.
  EXPECT_EQ(e.root_as<PlanError>(), nullptr);

  ErrorChain two = std::move(e).context("outer");
  EXPECT_EQ(two.to_string(), "outer: frame 00042: inference failed: boom");
}

TEST(ErrorChain, PlainMessageHasNoCauseAndNoTypedRoot) {
  ErrorChain e("the model loader thread panicked");
  EXPECT_EQ(e.to_string(), "the model loader thread panicked");
  EXPECT_FALSE(e.has_context());
  EXPECT_EQ(e.root_as<EngineError>(), nullptr);
}

}  // namespace
}  // namespace tvx
