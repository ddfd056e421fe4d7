/*
 * Builds and runs the two in-memory graphs after the decoder. The post-process tail scores each
 * instance as sigmoid(logit) x sigmoid(presence) and replaces the masks of instances below the
 * threshold with kAbsentLogit. It then takes the per-pixel maximum, leaving a [1, 1, H, W] "best"
 * logit map in the memory given at build time. The matte-to-plate graph resamples that map to the
 * plate size one axis after the other, optionally multiplies by a gain, and turns it into rounded
 * 8-bit alpha on the host. MatteToPlate::fits lets a caller keep one built graph while grid, plate
 * and settings stay the same.
 */
#include "processing/tail.h"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/clock.h"
#include "platform/saturating.h"
#include "processing/postprocess.h"
#include "processing/resample.h"
#include "processing/tap_tensors.h"
#include "runtime/ort.h"

namespace tvx {
namespace {

// Sigmoid gives p in [0, 1], so p x 255 + 0.5 lies in [0.5, 255.5] and a cast that drops the
// fraction rounds to the nearest byte: p = 0.5 gives 127.5 + 0.5 = 128.
constexpr float kFull = 255.0f;
constexpr float kHalf = 0.5f;

EngineResult<void> add_all(GraphBuilder& builder, const std::vector<GraphNode>& nodes) {
  for (const GraphNode& node : nodes)
    if (auto r = builder.create_node(node); !r) return fail(r.error());
  return {};
}

// One axis of the resampling: Gather, Mul and (from the second tap on) Add per tap,
// summing the taps in tap order. Returns the name of the axis's last output.
std::string resample_axis(const std::string& axis, std::int64_t gather_axis, std::size_t taps, std::string cur,
                          std::vector<GraphNode>& nodes) {
  // A zero tap count would return an empty name for the next node to read, so the program stops
  // instead.
  if (taps == 0) {
    std::fputs("tovarenix: at least one tap\n", stderr);
    std::abort();
  }
  std::string acc;
  for (std::size_t j = 0; j < taps; ++j) {
    const std::string k = std::to_string(j);
    // For axis "y" and two taps the nodes are yg0, ym0, yg1, ym1 and ys1, and "ys1" is returned.
    // They read the initializers y0, wy0, y1 and wy1 added by build_matte_to_plate, so those names
    // must match. The sum runs in the fixed order ((m0 + m1) + m2) + m3.
    const std::string gathered = axis + "g" + k;
    const std::string weighted = axis + "m" + k;
    nodes.push_back({"Gather", gathered, {cur, axis + k}, {gathered}, axis_attribute(gather_axis)});
    nodes.push_back({"Mul", weighted, {gathered, "w" + axis + k}, {weighted}, {}});
    if (j == 0) {
      acc = weighted;
    } else {
      const std::string summed = axis + "s" + k;
      nodes.push_back({"Add", summed, {acc, weighted}, {summed}, {}});
      acc = summed;
    }
  }
  return acc;
}

}  // namespace

// ---- post-process tail -----------------------------------------------------

EngineResult<PostprocessTail> build_postprocess_tail(const std::vector<GraphProvider>& providers,
                                                     const Ort::MemoryInfo& best_memory, float threshold) {
  auto builder = GraphBuilder::create(kPostprocessTailName);
  if (!builder) return fail(builder.error());
  const GraphValue inputs[] = {
      {"pred_masks", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, 4},
      {"pred_logits", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, 2},
      {"presence_logits", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, 2},
  };
  const GraphValue output{"best", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, 4};
  if (auto r = builder->set_inputs(inputs); !r) return fail(r.error());
  if (auto r = builder->set_outputs({&output, 1}); !r) return fail(r.error());

  // The -1 lets Reshape infer the instance count from keep, so each instance's flag broadcasts
  // over its mask's height and width in Where.
  const std::int64_t keep_shape[] = {1, -1, 1, 1};
  const std::int64_t instance_axis[] = {1};
  if (auto r = builder->add_initializer("threshold", scalar_tensor_f32(threshold)); !r) return fail(r.error());
  if (auto r = builder->add_initializer("absent", scalar_tensor_f32(kAbsentLogit)); !r) return fail(r.error());
  if (auto r = builder->add_initializer("keep_shape", i64_tensor_from_slice(keep_shape)); !r) return fail(r.error());
  if (auto r = builder->add_initializer("instance_axis", i64_tensor_from_slice(instance_axis)); !r)
    return fail(r.error());

  // ReduceMax over the instance axis with keepdims gives [1, 1, H, W]; when no instance reaches
  // the threshold, every pixel is kAbsentLogit.
  const std::vector<GraphNode> nodes = {
      {"Sigmoid", "instance_p", {"pred_logits"}, {"instance_p"}, {}},
      {"Sigmoid", "presence_p", {"presence_logits"}, {"presence_p"}, {}},
      {"Mul", "score", {"instance_p", "presence_p"}, {"score"}, {}},
      {"GreaterOrEqual", "keep", {"score", "threshold"}, {"keep"}, {}},
      {"Reshape", "keep4", {"keep", "keep_shape"}, {"keep4"}, {}},
      {"Where", "masked", {"keep4", "pred_masks", "absent"}, {"masked"}, {}},
      {"ReduceMax", "best", {"masked", "instance_axis"}, {"best"}, {int_attribute("keepdims", 1)}},
  };
  if (auto r = add_all(*builder, nodes); !r) return fail(r.error());
  auto graph = builder->finish(providers);
  if (!graph) return fail(graph.error());
  try {
    // Binding to a MemoryInfo instead of a tensor lets the runtime allocate the output in that
    // memory on each run.
    graph->binding.BindOutput("best", best_memory);
  } catch (const std::exception& e) {
    return fail(graph_error(kPostprocessTailName, e.what()));
  }
  try {
    // The tail keeps its own MemoryInfo, rebuilt from best_memory's allocator name, type, device
    // and memory type, because it rebinds on every run and the caller's object is only borrowed
    // here.
    return PostprocessTail{std::move(graph->session), std::move(graph->binding),
                           Ort::MemoryInfo(best_memory.GetAllocatorName().c_str(), best_memory.GetAllocatorType(),
                                           best_memory.GetDeviceId(), best_memory.GetMemoryType())};
  } catch (const std::exception& e) {
    return fail(graph_error(kPostprocessTailName, e.what()));
  }
}

EngineResult<Ort::Value> run_postprocess_tail(PostprocessTail& tail, const std::vector<Ort::Value>& outputs,
                                              const std::vector<std::string>& names) {
  try {
    // names and outputs are parallel lists of the decoder's outputs. Each required input is found
    // by name, so output order does not matter; a missing name fails with Inference and the graph
    // is not run.
    for (const char* input : {"pred_masks", "pred_logits", "presence_logits"}) {
      std::size_t i = 0;
      while (i < names.size() && names[i] != input) ++i;
      if (i >= names.size() || i >= outputs.size())
        return fail(EngineError(EngineError::Inference{std::string("the decoder did not return ") + input}));
      tail.binding.BindInput(input, outputs[i]);
    }
    // A bound output keeps the buffer of the previous run, which would refuse a
    // decoder whose grid changed: ask for a fresh one on the device every run.
    tail.binding.BindOutput("best", tail.best_memory);
    tail.session.Run(Ort::RunOptions{nullptr}, tail.binding);
    auto values = tail.binding.GetOutputValues();
    // The decoder's outputs stay referenced by the decoder's own binding; the tail
    // need not hold them until the next concept.
    tail.binding.ClearBoundInputs();
    if (values.empty()) return fail(EngineError(EngineError::Inference{"the post-process tail returned nothing"}));
    // The graph has the single output "best", placed in the memory chosen at build time.
    return std::move(values.front());
  } catch (const std::exception& e) {
    // Cleared on failure too, so a failed run holds no reference to the decoder's outputs.
    tail.binding.ClearBoundInputs();
    return fail(engine_error_from_ort(e));
  }
}

// ---- matte to plate --------------------------------------------------------

bool matte_rows_first(std::size_t grid_h, std::size_t grid_w, std::uint32_t plate_width, std::uint32_t plate_height) {
  // A product past 64 bits counts as the largest: no grid the engine meets is that big.
  return mul_sat(plate_height, grid_w) <= mul_sat(grid_h, plate_width);
}

std::uint64_t matte_to_plate_bytes(std::size_t grid_h, std::size_t grid_w, std::uint32_t plate_width,
                                   std::uint32_t plate_height, EdgeFilter edge) {
  // Bicubic edges read four taps per axis, the others two.
  const std::uint64_t taps = edge == EdgeFilter::Bicubic ? 4 : 2;
  const std::uint64_t per_tap = 2 * (sizeof(std::int64_t) + sizeof(float));
  // Tables count 24 bytes per tap per plate row and column. first is the intermediate after the
  // first resampled axis and pixels the whole plate, at 12 bytes a live value plus one byte of
  // matte. For a bilinear 288 x 288 grid to a 1920 x 1080 plate, tables are 2 x 24 x 3000 =
  // 144,000 bytes. Rows go first, so the intermediate is 1080 x 288 = 311,040 values x 12 =
  // 3,732,480 bytes. The plate is 2,073,600 x 13 = 26,956,800, for a total of 30,833,280 bytes, 29
  // MiB.
  const std::uint64_t tables = mul_sat(mul_sat(taps, per_tap), std::uint64_t{plate_width} + plate_height);
  const std::uint64_t first = matte_rows_first(grid_h, grid_w, plate_width, plate_height)
                                  ? mul_sat(plate_height, grid_w)
                                  : mul_sat(grid_h, plate_width);
  const std::uint64_t pixels = std::uint64_t{plate_width} * plate_height;
  const std::uint64_t live = 3 * sizeof(float);
  return add_sat(add_sat(tables, mul_sat(first, live)), mul_sat(pixels, live + 1));
}

bool MatteToPlate::fits(std::size_t gh, std::size_t gw, std::uint32_t pw, std::uint32_t ph,
                        const PostProcessSettings& s) const {
  // The gain is compared by bits, so a NaN gain matches itself while 0.0 and -0.0 count as
  // different, each needing its own graph.
  return grid_h == gh && grid_w == gw && plate_width == pw && plate_height == ph &&
         std::bit_cast<std::uint32_t>(post_process.alpha_gain) == std::bit_cast<std::uint32_t>(s.alpha_gain) &&
         post_process.edge == s.edge;
}

EngineResult<MatteToPlate> build_matte_to_plate(const std::vector<GraphProvider>& providers, std::size_t grid_h,
                                                std::size_t grid_w, std::uint32_t plate_width,
                                                std::uint32_t plate_height, const PostProcessSettings& settings) {
  const float gain = settings.alpha_gain;
  const EdgeFilter edge = settings.edge;
  // Zero sizes are refused first, because Taps::bicubic and linear_taps stop the program on a zero
  // source length.
  if (grid_h == 0 || grid_w == 0 || plate_width == 0 || plate_height == 0)
    return fail(graph_error(kMatteToPlateName, std::to_string(grid_w) + "x" + std::to_string(grid_h) + " mask to a " +
                                                   std::to_string(plate_width) + "x" + std::to_string(plate_height) +
                                                   " plate"));
  if (const std::uint64_t bytes = matte_to_plate_bytes(grid_h, grid_w, plate_width, plate_height, edge);
      bytes > kFrameBudget) {
    constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
    return fail(graph_error(kMatteToPlateName, "a " + std::to_string(plate_width) + "x" + std::to_string(plate_height) +
                                                   " plate needs " + std::to_string(bytes / kMiB) +
                                                   " MiB, over the frame budget of " +
                                                   std::to_string(kFrameBudget / kMiB) + " MiB"));
  }
  auto builder = GraphBuilder::create(kMatteToPlateName);
  if (!builder) return fail(builder.error());
  const GraphValue input{"best", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, 4};
  const GraphValue output{"matte", ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8, 2};
  if (auto r = builder->set_inputs({&input, 1}); !r) return fail(r.error());
  if (auto r = builder->set_outputs({&output, 1}); !r) return fail(r.error());

  const bool bicubic = edge == EdgeFilter::Bicubic;
  const Taps rows = bicubic ? Taps::bicubic(grid_h, plate_height) : Taps::bilinear(grid_h, plate_height);
  const Taps cols = bicubic ? Taps::bicubic(grid_w, plate_width) : Taps::bilinear(grid_w, plate_width);
  // Rows and columns share one edge filter, so k is also cols' tap count and one loop adds both
  // axes' tables.
  const std::size_t k = rows.tap_count();

  for (std::size_t j = 0; j < k; ++j) {
    const std::string n = std::to_string(j);
    if (auto r = builder->add_initializer("y" + n, index_tensor_i64(index_values(rows.indices[j]))); !r)
      return fail(r.error());
    // NchwY shapes the weights [1, 1, n, 1] and NchwX [1, 1, 1, n], so they broadcast along H and
    // W of the [1, 1, H, W] input; resample_axis gathers on axes 2 and 3 to match.
    if (auto r = builder->add_initializer("wy" + n, weight_tensor_f32(rows.weights[j], TapAxis::NchwY)); !r)
      return fail(r.error());
    if (auto r = builder->add_initializer("x" + n, index_tensor_i64(index_values(cols.indices[j]))); !r)
      return fail(r.error());
    if (auto r = builder->add_initializer("wx" + n, weight_tensor_f32(cols.weights[j], TapAxis::NchwX)); !r)
      return fail(r.error());
  }
  // NaN is not 1 either: such a gain is applied (and turns every logit into NaN).
  const bool gained = !(gain == 1.0f);
  // A gain of exactly 1 adds neither this initializer nor the Mul node.
  if (gained)
    if (auto r = builder->add_initializer("gain", scalar_tensor_f32(gain)); !r) return fail(r.error());
  if (auto r = builder->add_initializer("full", scalar_tensor_f32(kFull)); !r) return fail(r.error());
  if (auto r = builder->add_initializer("half", scalar_tensor_f32(kHalf)); !r) return fail(r.error());
  // The bytes are reshaped to plate_height x plate_width, a 2-D plate.
  const std::int64_t plate[] = {plate_height, plate_width};
  if (auto r = builder->add_initializer("plate", index_tensor_i64(plate)); !r) return fail(r.error());

  std::vector<GraphNode> nodes;
  std::string cur = "best";
  // The axis resampled first sets the intermediate's size, and matte_rows_first picks the smaller
  // one. For a 288 x 288 grid and a 1920 x 1080 plate, rows first gives 1080 x 288 = 311,040
  // values, against 288 x 1920 = 552,960.
  if (matte_rows_first(grid_h, grid_w, plate_width, plate_height)) {
    cur = resample_axis("y", 2, k, cur, nodes);
    cur = resample_axis("x", 3, cols.tap_count(), cur, nodes);
  } else {
    cur = resample_axis("x", 3, cols.tap_count(), cur, nodes);
    cur = resample_axis("y", 2, k, cur, nodes);
  }
  if (gained) {
    nodes.push_back({"Mul", "gained", {cur, "gain"}, {"gained"}, {}});
    cur = "gained";
  }
  nodes.push_back({"Sigmoid", "alpha", {cur}, {"p"}, {}});
  nodes.push_back({"Mul", "scaled", {"p", "full"}, {"s255"}, {}});
  nodes.push_back({"Add", "rounded", {"s255", "half"}, {"sr"}, {}});
  nodes.push_back({"Cast", "bytes", {"sr"}, {"u"}, {int_attribute("to", ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8)}});
  nodes.push_back({"Reshape", "flat", {"u", "plate"}, {"matte"}, {}});
  if (auto r = add_all(*builder, nodes); !r) return fail(r.error());

  auto graph = builder->finish(providers);
  if (!graph) return fail(graph.error());
  try {
    // The matte is bound to host memory so its bytes can be read and copied on the CPU after the
    // run.
    graph->binding.BindOutput("matte", host_memory_info());
  } catch (const std::exception& e) {
    return fail(graph_error(kMatteToPlateName, e.what()));
  }
  return MatteToPlate{
      std::move(graph->session), std::move(graph->binding), settings, grid_h, grid_w, plate_width, plate_height};
}

EngineResult<std::vector<std::uint8_t>> run_matte_to_plate(MatteToPlate& plate, const Ort::Value& best) {
  double copy_s = 0;
  // The copy time is measured and then discarded.
  return run_matte_to_plate(plate, best, copy_s);
}

EngineResult<std::vector<std::uint8_t>> run_matte_to_plate(MatteToPlate& plate, const Ort::Value& best,
                                                           double& copy_s) {
  try {
    plate.binding.BindInput("best", best);
    plate.session.Run(Ort::RunOptions{nullptr}, plate.binding);
    // Outputs are synchronised before their bytes are read on the host.
    plate.binding.SynchronizeOutputs();
    // The best tensor is unbound right after the run, so the graph keeps no reference to it.
    plate.binding.ClearBoundInputs();
    auto values = plate.binding.GetOutputValues();
    if (values.empty()) return fail(EngineError(EngineError::Inference{"the matte-to-plate graph returned nothing"}));
    Ort::Value& matte = values.front();
    const std::size_t count = matte.GetTensorTypeAndShapeInfo().GetElementCount();
    // The caller takes the bytes as a plate of the size the graph was built for.
    const std::uint64_t want = std::uint64_t{plate.plate_width} * plate.plate_height;
    if (count != want)
      return fail(EngineError(EngineError::Inference{"the matte-to-plate graph returned " + std::to_string(count) +
                                                     " bytes for a " + std::to_string(plate.plate_width) + "x" +
                                                     std::to_string(plate.plate_height) + " plate"}));
    const std::uint8_t* data = matte.GetTensorMutableData<std::uint8_t>();
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::uint8_t> bytes(data, data + count);
    // Added rather than assigned, so a caller can sum the copy time over many plates.
    copy_s += seconds_since(start);
    return bytes;
  } catch (const std::exception& e) {
    plate.binding.ClearBoundInputs();
    return fail(engine_error_from_ort(e));
  }
}

}  // namespace tvx
