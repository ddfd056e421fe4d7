/*
 * Builds and runs the pre-process head, an in-memory graph that resizes one RGB8 frame to the
 * model side and rescales it to [-1, 1] planar f32, writing into a tensor the caller owns.
 * build_preprocess_head checks the frame size and the tensor budget, then build_head_graph adds
 * the tap initializers and the node chain, and finish yields a session and binding. The "images"
 * output is bound once to the caller's target, which the returned head keeps alive.
 * run_preprocess_head then binds each frame's bytes as "frame", runs, and unbinds them, so one
 * head serves every frame of one width and height.
 */
#include "processing/preprocess_head.h"

#include <functional>
#include <iterator>
#include <string>
#include <utility>

#include "core/frame_types.h"
#include "platform/saturating.h"
#include "processing/postprocess.h"
#include "processing/resample.h"
#include "processing/tap_tensors.h"
#include "runtime/device.h"
#include "runtime/ort.h"

namespace tvx {
namespace {

using u = std::uint32_t;

// The chain over an HWC frame casts to f32, gathers each output column's two source columns on
// axis 1, weighs them with wx0 and wx1 and adds. It does the same with rows on axis 0, divides by
// 127.5, subtracts 1, makes the channels planar and reshapes. Inputs name earlier outputs or
// build_head_graph's initializers, so a renamed value must change in both places.
std::vector<GraphNode> head_nodes() {
  return {
      {"Cast", "as_f32", {"frame"}, {"f"}, {int_attribute("to", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)}},
      {"Gather", "left", {"f", "x0"}, {"a"}, axis_attribute(1)},
      {"Gather", "right", {"f", "x1"}, {"b"}, axis_attribute(1)},
      {"Mul", "left_w", {"a", "wx0"}, {"am"}, {}},
      {"Mul", "right_w", {"b", "wx1"}, {"bm"}, {}},
      {"Add", "horizontal", {"am", "bm"}, {"h"}, {}},
      {"Gather", "top", {"h", "y0"}, {"c"}, axis_attribute(0)},
      {"Gather", "bottom", {"h", "y1"}, {"d"}, axis_attribute(0)},
      {"Mul", "top_w", {"c", "wy0"}, {"cm"}, {}},
      {"Mul", "bottom_w", {"d", "wy1"}, {"dm"}, {}},
      {"Add", "vertical", {"cm", "dm"}, {"v"}, {}},
      {"Div", "rescaled", {"v", "rescale"}, {"vs"}, {}},
      {"Sub", "normalised", {"vs", "one"}, {"vn"}, {}},
      {"Transpose", "planar", {"vn"}, {"t"}, {perm_attribute()}},
      {"Reshape", "batched", {"t", "nchw"}, {"images"}, {}},
  };
}

EngineResult<BuiltGraph> build_head_graph(const std::vector<GraphProvider>& providers, u width, u height) {
  auto builder = GraphBuilder::create(kPreprocessHeadName);
  if (!builder) return fail(builder.error());
  const GraphValue frame{"frame", ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8, 3};
  const GraphValue images{"images", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, 4};
  if (auto r = builder->set_inputs({&frame, 1}); !r) return fail(r.error());
  if (auto r = builder->set_outputs({&images, 1}); !r) return fail(r.error());

  // Both axes take their taps from resample.h, so the host pre-process and this graph read the
  // same indices and weights.
  const LinearTaps xs = linear_taps(width, kModelSide);
  const LinearTaps ys = linear_taps(height, kModelSide);
  const std::int64_t side = kModelSide;
  const std::int64_t nchw[] = {1, 3, side, side};
  // Each tensor is made right before it is added, so the first failure ends the build.
  const std::function<EngineResult<Ort::Value>()> inits[] = {
      [&] { return index_tensor_i64(index_values(xs.index0)); },
      [&] { return index_tensor_i64(index_values(xs.index1)); },
      [&] { return index_tensor_i64(index_values(ys.index0)); },
      [&] { return index_tensor_i64(index_values(ys.index1)); },
      [&] { return weight_tensor_f32(xs.weight0, TapAxis::HwcX); },
      [&] { return weight_tensor_f32(xs.weight1, TapAxis::HwcX); },
      [&] { return weight_tensor_f32(ys.weight0, TapAxis::HwcY); },
      [&] { return weight_tensor_f32(ys.weight1, TapAxis::HwcY); },
      [&] { return scalar_tensor_f32(127.5f); },
      [&] { return scalar_tensor_f32(1.0f); },
      [&] { return index_tensor_i64(nchw); },
  };
  // Paired with inits by position: names[i] names the tensor inits[i] makes, so both arrays must
  // keep one order and length.
  const char* names[] = {"x0", "x1", "y0", "y1", "wx0", "wx1", "wy0", "wy1", "rescale", "one", "nchw"};
  for (std::size_t i = 0; i < std::size(names); ++i)
    if (auto r = builder->add_initializer(names[i], inits[i]()); !r) return fail(r.error());
  for (const GraphNode& node : head_nodes())
    if (auto r = builder->create_node(node); !r) return fail(r.error());
  return builder->finish(providers);
}

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

}  // namespace

std::uint64_t preprocess_head_bytes(u width, u height) {
  const std::uint64_t f32_pixel = 3 * sizeof(float);
  // "f"; then "a", "b", "am", "bm", "h" of height x side; then "c" to "images" of side x side.
  const std::uint64_t frame = mul_sat(mul_sat(width, height), f32_pixel);
  // The 5 counts a, b, am, bm and h, and the 9 on the next line counts c, d, cm, dm, v, vs, vn, t
  // and images. Saturation keeps a huge frame from wrapping to a small total that would pass the
  // budget check.
  const std::uint64_t gathered = mul_sat(mul_sat(height, kModelSide), 5 * f32_pixel);
  const std::uint64_t model = std::uint64_t{kModelSide} * kModelSide * 9 * f32_pixel;
  return add_sat(add_sat(frame, gathered), model);
}

// The run writes "images" into images_target's own memory, so the target must outlive every run;
// PreprocessHead holds a shared_ptr to it for that.
void bind_images_output(Ort::IoBinding& binding, const Ort::Value& images_target) {
  binding.BindOutput("images", images_target);
}

EngineResult<PreprocessHead> build_preprocess_head(const std::vector<GraphProvider>& providers, u width, u height,
                                                   std::shared_ptr<Ort::Value> images_target) {
  // A zero side is refused before linear_taps, which stops the program on a zero source length.
  if (width == 0 || height == 0)
    return fail(
        graph_error(kPreprocessHeadName, "source frame is " + std::to_string(width) + "x" + std::to_string(height)));
  // The estimate is checked before any graph is built; the message's MiB figures round down.
  if (const std::uint64_t bytes = preprocess_head_bytes(width, height); bytes > kFrameBudget)
    return fail(graph_error(kPreprocessHeadName, "a " + std::to_string(width) + "x" + std::to_string(height) +
                                                     " frame needs " + std::to_string(bytes / kMiB) +
                                                     " MiB of tensors, over the frame budget of " +
                                                     std::to_string(kFrameBudget / kMiB) + " MiB"));
  auto graph = build_head_graph(providers, width, height);
  if (!graph) return fail(graph.error());
  try {
    bind_images_output(graph->binding, *images_target);
  } catch (const std::exception& e) {
    return fail(graph_error(kPreprocessHeadName, e.what()));
  }
  // images_target moves into the head so the bound output memory lives as long as the binding.
  return PreprocessHead{std::move(graph->session), std::move(graph->binding), width, height, std::move(images_target)};
}

EngineResult<void> run_preprocess_head(PreprocessHead& head, u width, u height, std::span<const std::uint8_t> rgb) {
  // The taps baked into the graph fit only the width and height it was built for, so another size
  // is refused before anything is bound.
  if (width != head.width || height != head.height)
    return fail(EngineError(EngineError::Shape{"the head was built for " + std::to_string(head.width) + "x" +
                                               std::to_string(head.height) + " and this frame is " +
                                               std::to_string(width) + "x" + std::to_string(height)}));
  const std::uint64_t want = std::uint64_t{width} * height * 3;
  if (rgb.size() != want)
    return fail(
        EngineError(EngineError::Shape{"a " + std::to_string(width) + "x" + std::to_string(height) + " RGB frame is " +
                                       std::to_string(want) + " bytes, not " + std::to_string(rgb.size())}));
  Ort::Value frame{nullptr};
  try {
    // HWC order matches the row-major R, G, B bytes and the Gather axes of head_nodes: rows on
    // axis 0, columns on axis 1.
    const std::int64_t shape[] = {height, width, 3};
    // The runtime only reads an input tensor; the frame's bytes are wrapped, not copied.
    frame = Ort::Value::CreateTensor<std::uint8_t>(host_memory_info(), const_cast<std::uint8_t*>(rgb.data()),
                                                   rgb.size(), shape, 3);
  } catch (const std::exception& e) {
    return fail(EngineError(EngineError::Shape{e.what()}));
  }
  try {
    head.binding.BindInput("frame", frame);
    head.session.Run(Ort::RunOptions{nullptr}, head.binding);
    // The output is the target tensor itself; the returned references are let go at once.
    (void)head.binding.GetOutputValues();
    // The frame's bytes belong to the caller: keep no view of them past this call.
    head.binding.ClearBoundInputs();
    return {};
  } catch (const std::exception& e) {
    // Cleared on failure too, so no view of the caller's bytes survives and the next call binds
    // afresh.
    head.binding.ClearBoundInputs();
    return fail(engine_error_from_ort(e));
  }
}

}  // namespace tvx
