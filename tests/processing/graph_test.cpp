/*
 * Checks the graph layer built on ONNX Runtime. Tensor helpers must give the expected shapes and
 * values. DeviceCopy must fill an existing destination buffer and refuse mismatched tensors.
 * GraphBuilder must assemble small graphs that can be bound and run. A fixture asserts that a test
 * runtime exists before each test. add_graph builds a one-node graph from an operator name and
 * scalar initialisers, and serves both the working Add graph and the builds meant to fail, whose
 * errors must be Session errors carrying the builder's name.
 */
#include "runtime/graph.h"

#include <gtest/gtest.h>

#include "common/stand_in.h"
#include "processing/tap_tensors.h"
#include "runtime/device.h"

namespace tvx {
namespace {

class GraphTest : public ::testing::Test {
 protected:
  // Every test here needs the runtime environment, so a missing one stops the test before its
  // first Ort call.
  void SetUp() override { ASSERT_NE(test::test_ort_runtime(), nullptr); }
};

TEST_F(GraphTest, TapTensorsHoldTheirValuesInTheAxisShape) {
  const std::vector<float> weights = {0.25f, 0.5f, 0.75f};
  // Each axis lays the three weights along a different dimension, with every other dimension 1:
  // HwcX uses the middle of three, HwcY the first, NchwX the last of four and NchwY the third.
  const std::pair<TapAxis, std::vector<std::int64_t>> axes[] = {{TapAxis::HwcX, {1, 3, 1}},
                                                                {TapAxis::HwcY, {3, 1, 1}},
                                                                {TapAxis::NchwX, {1, 1, 1, 3}},
                                                                {TapAxis::NchwY, {1, 1, 3, 1}}};
  for (const auto& [axis, shape] : axes) {
    auto t = weight_tensor_f32(weights, axis);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->GetTensorTypeAndShapeInfo().GetShape(), shape);
    const float* p = t->GetTensorMutableData<float>();
    EXPECT_EQ(std::vector<float>(p, p + 3), weights);
  }
  // Index tensors are one-dimensional with one entry per index; reading entry 2 checks that 1079
  // survives unchanged.
  const std::int64_t indices[] = {0, 7, 1079};
  auto i = index_tensor_i64(indices);
  ASSERT_TRUE(i);
  EXPECT_EQ(i->GetTensorTypeAndShapeInfo().GetShape(), (std::vector<std::int64_t>{3}));
  EXPECT_EQ(i->GetTensorMutableData<std::int64_t>()[2], 1079);
  // A scalar tensor comes out with shape {1}, not the rank-0 shape {}.
  auto s = scalar_tensor_f32(127.5f);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->GetTensorTypeAndShapeInfo().GetShape(), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(*s->GetTensorMutableData<float>(), 127.5f);
}

// The copy writes into the destination's own memory: a bound buffer keeps its address.
TEST_F(GraphTest, DeviceCopyWritesInPlace) {
  auto copy = DeviceCopy::create(cpu_device_profile());
  ASSERT_TRUE(copy) << copy.error().message();
  Ort::AllocatorWithDefaultOptions allocator;
  const std::int64_t shape[] = {1, 32, 256};
  Ort::Value destination = Ort::Value::CreateTensor<float>(allocator, shape, 3);
  // The address is taken before the copy so it can be compared afterwards; a copy that swapped in
  // new storage would change it.
  float* const address = destination.GetTensorMutableData<float>();
  // 8192 = 1 * 32 * 256 values, and i * 0.5 - 7 makes them distinct; the first is -7, which the
  // refused copy at the end must leave in place.
  std::vector<float> values(8192);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i) * 0.5f - 7.0f;
  const auto host = host_memory_info();
  Ort::Value source = Ort::Value::CreateTensor<float>(host, values.data(), values.size(), shape, 3);
  ASSERT_TRUE(copy->copy(source, destination));
  EXPECT_EQ(destination.GetTensorMutableData<float>(), address);
  EXPECT_EQ(std::vector<float>(address, address + 8192), values);

  const std::int64_t mask_shape[] = {1, 32};
  // ONNX bool tensors hold one byte per element, so a uint8 vector of 0s and 1s serves as the host
  // source.
  Ort::Value mask = Ort::Value::CreateTensor(allocator, mask_shape, 2, ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL);
  std::vector<std::uint8_t> flags(32, 0);
  flags[3] = flags[31] = 1;
  Ort::Value mask_source =
      Ort::Value::CreateTensor(host, flags.data(), flags.size(), mask_shape, 2, ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL);
  ASSERT_TRUE(copy->copy(mask_source, mask));
  const auto* written = static_cast<const std::uint8_t*>(mask.GetTensorRawData());
  EXPECT_EQ(std::vector<std::uint8_t>(written, written + 32), flags);

  // Another shape or type is refused before anything runs.
  auto mismatch = copy->copy(mask_source, destination);
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(mismatch.error().is<EngineError::Shape>());
  // address[0] still holding -7 shows that the refused copy wrote nothing.
  EXPECT_EQ(address[0], -7.0f);
}

// Builds sum = op(a, b) over one-dimensional floats, where only a is a graph input, so b must come
// from inits. Each step's error is returned as soon as it occurs, so the failure cases below see
// the first step that went wrong.
EngineResult<BuiltGraph> add_graph(const std::string& op, std::vector<std::pair<std::string, float>> inits) {
  auto builder = GraphBuilder::create("<test graph>");
  if (!builder) return fail(builder.error());
  const GraphValue in{"a", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, 1};
  const GraphValue out{"sum", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, 1};
  if (auto r = builder->set_inputs({&in, 1}); !r) return fail(r.error());
  if (auto r = builder->set_outputs({&out, 1}); !r) return fail(r.error());
  for (const auto& [name, value] : inits)
    if (auto r = builder->add_initializer(name, scalar_tensor_f32(value)); !r) return fail(r.error());
  if (auto r = builder->create_node({op, "sum", {"a", "b"}, {"sum"}, {}}); !r) return fail(r.error());
  return builder->finish({});
}

TEST_F(GraphTest, ABuiltGraphRuns) {
  // b is an initialiser of 2.5, so inputs 1 and -1 give 3.5 and 1.5.
  auto graph = add_graph("Add", {{"b", 2.5f}});
  ASSERT_TRUE(graph) << graph.error().message();
  float a[] = {1.0f, -1.0f};
  const std::int64_t shape[] = {2};
  auto host = host_memory_info();
  Ort::Value input = Ort::Value::CreateTensor<float>(host, a, 2, shape, 1);
  graph->binding.BindInput("a", input);
  // Binding the output to host memory info lets the runtime allocate the result where the test can
  // read it directly.
  graph->binding.BindOutput("sum", host);
  graph->session.Run(Ort::RunOptions{nullptr}, graph->binding);
  auto outputs = graph->binding.GetOutputValues();
  ASSERT_EQ(outputs.size(), 1u);
  const float* sum = outputs[0].GetTensorMutableData<float>();
  EXPECT_EQ(sum[0], 3.5f);
  EXPECT_EQ(sum[1], 1.5f);
}

// Failures at several steps name the graph and release what was made (this test is
// the one to run under valgrind or a sanitizer for leaks and double frees).
TEST_F(GraphTest, FailedBuildsNameTheGraphAndReleaseEverything) {
  // Three ways for add_graph to fail: the same initialiser name twice, an operator the runtime
  // does not know, and an initialiser named c while the node reads b, which leaves b with no
  // source.
  const struct {
    const char* what;
    std::string op;
    std::vector<std::pair<std::string, float>> inits;
  } cases[] = {
      {"duplicate initializer", "Add", {{"b", 1.0f}, {"b", 2.0f}}},
      {"unknown operator", "NoSuchOp", {{"b", 1.0f}}},
      {"dangling input", "Add", {{"c", 1.0f}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto graph = add_graph(c.op, c.inits);
    ASSERT_FALSE(graph);
    ASSERT_TRUE(graph.error().is<EngineError::Session>());
    EXPECT_EQ(graph.error().as<EngineError::Session>().path, "<test graph>");
    EXPECT_FALSE(graph.error().as<EngineError::Session>().message.empty());
  }
  // A fatal provider that cannot be appended fails the build with its own text.
  auto builder = GraphBuilder::create("<matte to plate>");
  ASSERT_TRUE(builder);
  const GraphValue v{"x", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, 2};
  ASSERT_TRUE(builder->set_inputs({&v, 1}));
  const GraphValue o{"y", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, 2};
  ASSERT_TRUE(builder->set_outputs({&o, 1}));
  ASSERT_TRUE(builder->create_node({"Identity", "y", {"x"}, {"y"}, {}}));
  auto refused = builder->finish({GraphProvider{ProviderRegistration{Backend::TensorRt, {}}, true}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().as<EngineError::Session>().path, "<matte to plate>");
  // A builder abandoned half way releases its nodes and graph on its own.
  auto abandoned = GraphBuilder::create("<abandoned>");
  ASSERT_TRUE(abandoned);
  // Initialiser k feeds the Sigmoid node, so both have been handed to the builder before it is
  // dropped without finish.
  ASSERT_TRUE(abandoned->add_initializer("k", scalar_tensor_f32(1.0f)));
  ASSERT_TRUE(abandoned->create_node({"Sigmoid", "s", {"k"}, {"s"}, {}}));
}

TEST_F(GraphTest, AttributesAreMadeForEachNode) {
  const auto axis = axis_attribute(3);
  ASSERT_EQ(axis.size(), 1u);
  EXPECT_EQ(axis[0].name, "axis");
  // axis_attribute gives a single integer (list false). perm_attribute gives the list 2, 0, 1,
  // which moves the last axis first, so a Transpose with it turns HWC into CHW.
  EXPECT_EQ(axis[0].values, std::vector<std::int64_t>{3});
  EXPECT_FALSE(axis[0].list);
  EXPECT_TRUE(perm_attribute().list);
  EXPECT_EQ(perm_attribute().values, (std::vector<std::int64_t>{2, 0, 1}));
  // The same attribute description serves many nodes: each node gets its own.
  auto builder = GraphBuilder::create("<attributes>");
  ASSERT_TRUE(builder);
  const GraphValue in{"x", ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8, 3};
  const GraphValue out{"t", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, 3};
  ASSERT_TRUE(builder->set_inputs({&in, 1}));
  ASSERT_TRUE(builder->set_outputs({&out, 1}));
  // In ONNX's element-type numbering, 1 is FLOAT, which matches the float output t.
  const auto to = int_attribute("to", 1);
  // x goes through Cast to f, then f through Transpose to t; f is an intermediate name, declared
  // neither as input nor as output.
  ASSERT_TRUE(builder->create_node({"Cast", "c", {"x"}, {"f"}, {to}}));
  ASSERT_TRUE(builder->create_node({"Transpose", "t", {"f"}, {"t"}, {perm_attribute()}}));
  // finish with no providers succeeds only if both nodes were given valid attributes of their own.
  auto graph = builder->finish({});
  ASSERT_TRUE(graph) << graph.error().message();
}

}  // namespace
}  // namespace tvx
