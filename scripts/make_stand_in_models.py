#!/usr/bin/python3
"""Writes the stand-in SAM 3 model set used by the tests and the demo.

The graphs have the real graphs' input and output names, element types and ranks,
but tiny spatial sizes and no weights worth the name, so a frame runs in
milliseconds. What they compute is simple and documented so tests can predict it:

vision encoder   images f32 [1,3,1008,1008] (values -1..1)
  pooled  = 28x28 average pool of images                      [1,3,36,36]
  subject = 6*(max_c - min_c) + 2*mean_c - 1 over pooled RGB   [1,1,36,36]
            (saturated or bright areas are the "subject")
  fpn_feat_0 = concat(pooled, subject)                         [1,4,36,36]
  fpn_feat_1 = 2x2 average pool of fpn_feat_0                  [1,4,18,18]
  fpn_feat_2 = 4x4 average pool of fpn_feat_0                  [1,4,9,9]
  fpn_pos_2  = a fixed ramp (plus 0 x fpn_feat_2)               [1,4,9,9]

text encoder     input_ids, attention_mask i64 [1,32]
  text_features f32 [1,32,256]: channel 0 = float(input_ids[r]),
    channel 1 = float(attention_mask[r]), channel 2 = polarity = +1 for an even
    id and -1 for an odd one, channels 3.. = sin(id * w_c)
  text_mask bool [1,32] = attention_mask != 0

decoder          the four fpn tensors, text_features f32 [1,32,256], text_mask
                 bool [1,32], input_boxes f32 [1,1,4], input_boxes_labels i64 [1,1]
  presence_logits [1,1] = 4 * mean of the polarity over rows whose text_mask is
    set (CLIP's start 49406 and end 49407 cancel, so one word with an even id
    gives +4/3, with an odd id -4/3)
  pred_masks [1,3,36,36] = subject, subject - 1, -subject
  pred_logits [1,3] = 4, 1, -4
  pred_boxes [1,3,4] = input_boxes repeated

With --real-shapes the graphs have the real graphs' full sizes instead, so that
the host side can be measured carrying real tensors: cheap arithmetic (resize,
pooling, broadcasts) and no initializer bigger than a few kilobytes, but every
output at full size.

vision encoder   images f32 [1,3,1008,1008]
  subject    = as above, over a linear resize of images to 288x288  [1,1,288,288]
  fpn_feat_0 = subject in all 256 channels                          [1,256,288,288]
  fpn_feat_1 = 2x2 average pool of subject, in 256 channels         [1,256,144,144]
  fpn_feat_2 = 4x4 average pool of subject, in 256 channels         [1,256,72,72]
  fpn_pos_2  = a per-channel ramp (plus 0 x fpn_feat_2)             [1,256,72,72]

text encoder     as above

decoder          inputs as above at their full sizes
  presence_logits [1,1] as above
  pred_masks [1,200,288,288] = scale_i * subject + offset_i: instances 0-2 are
    subject, subject - 1 and subject / 2 - 1/2 (they follow the frame's subject),
    the others -subject shifted down
  pred_logits [1,200] = 4, 3, 2 for instances 0-2, -2 down to -6 for the others
  pred_boxes [1,200,4] = input_boxes repeated

Usage: make_stand_in_models.py OUT_DIR [--real-shapes] [--tokenizer-script PATH]
writes OUT_DIR/models (a models folder with fp32, fp16 and int8 names and, when
the tokenizer script exists, tokenizer.json) and, without --real-shapes,
OUT_DIR/variants (broken graphs).
"""

import argparse
import os
import subprocess
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
IR_VERSION = 8
SEQ = 32
FEAT = 256
POOL = 28
GRID = 1008 // POOL  # 36
CHANNELS = 4
INSTANCES = 3
# The real graphs' sizes, for --real-shapes.
REAL_GRID = 288
REAL_CHANNELS = 256
REAL_INSTANCES = 200


def const(name, value, dtype=np.float32):
    return numpy_helper.from_array(np.asarray(value, dtype=dtype), name)


def model(nodes, name, inputs, outputs, initializers):
    graph = helper.make_graph(nodes, name, inputs, outputs, initializers)
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                          producer_name="tovarenix-stand-in")
    m.ir_version = IR_VERSION
    onnx.checker.check_model(m)
    return m


def vinfo(name, elem, shape):
    return helper.make_tensor_value_info(name, elem, shape)


def subject_nodes(rgb):
    """subject = 6 * (max_c - min_c) + 2 * mean_c - 1 over the channels of `rgb`."""
    n = helper.make_node
    return [
        n("ReduceMax", [rgb], ["cmax"], axes=[1], keepdims=1),
        n("ReduceMin", [rgb], ["cmin"], axes=[1], keepdims=1),
        n("ReduceMean", [rgb], ["cmean"], axes=[1], keepdims=1),
        n("Sub", ["cmax", "cmin"], ["sat"]),
        n("Mul", ["sat", "six"], ["sat6"]),
        n("Mul", ["cmean", "two"], ["mean2"]),
        n("Add", ["sat6", "mean2"], ["sum"]),
        n("Sub", ["sum", "one"], ["subject"]),
    ]


def subject_inits():
    return [const("six", 6.0), const("two", 2.0), const("one", 1.0)]


def vision_encoder(feat0_name="fpn_feat_0"):
    n = helper.make_node
    nodes = [
        n("AveragePool", ["images"], ["pooled"], kernel_shape=[POOL, POOL], strides=[POOL, POOL]),
        *subject_nodes("pooled"),
        n("Concat", ["pooled", "subject"], [feat0_name], axis=1),
        n("AveragePool", [feat0_name], ["fpn_feat_1"], kernel_shape=[2, 2], strides=[2, 2]),
        n("AveragePool", [feat0_name], ["fpn_feat_2"], kernel_shape=[4, 4], strides=[4, 4]),
        n("Mul", ["fpn_feat_2", "zero"], ["feat2_zero"]),
        n("Add", ["feat2_zero", "pos"], ["fpn_pos_2"]),
    ]
    pos = np.linspace(-1.0, 1.0, CHANNELS * 9 * 9, dtype=np.float32).reshape(1, CHANNELS, 9, 9)
    inits = subject_inits() + [const("zero", 0.0), const("pos", pos)]
    return model(nodes, "stand_in_vision_encoder",
                 [vinfo("images", TensorProto.FLOAT, [1, 3, 1008, 1008])],
                 [vinfo(feat0_name, TensorProto.FLOAT, [1, CHANNELS, GRID, GRID]),
                  vinfo("fpn_feat_1", TensorProto.FLOAT, [1, CHANNELS, GRID // 2, GRID // 2]),
                  vinfo("fpn_feat_2", TensorProto.FLOAT, [1, CHANNELS, GRID // 4, GRID // 4]),
                  vinfo("fpn_pos_2", TensorProto.FLOAT, [1, CHANNELS, GRID // 4, GRID // 4])],
                 inits)


def text_encoder(features_name="text_features", features_type=TensorProto.FLOAT, width=FEAT):
    n = helper.make_node
    waves = width - 3
    w = (0.001 * np.arange(1, waves + 1, dtype=np.float32)).reshape(1, 1, waves)
    nodes = [
        n("Cast", ["input_ids"], ["ids_f"], to=TensorProto.FLOAT),
        n("Cast", ["attention_mask"], ["mask_f"], to=TensorProto.FLOAT),
        n("Cast", ["attention_mask"], ["text_mask"], to=TensorProto.BOOL),
        n("Mod", ["input_ids", "two_i"], ["parity"]),
        n("Cast", ["parity"], ["parity_f"], to=TensorProto.FLOAT),
        n("Mul", ["parity_f", "two"], ["parity2"]),
        n("Sub", ["one", "parity2"], ["polarity"]),
        n("Unsqueeze", ["ids_f", "axis2"], ["ids3"]),
        n("Unsqueeze", ["mask_f", "axis2"], ["mask3"]),
        n("Unsqueeze", ["polarity", "axis2"], ["pol3"]),
        n("Mul", ["ids3", "w"], ["phase"]),
        n("Sin", ["phase"], ["waves"]),
    ]
    inits = [const("two_i", 2, np.int64), const("two", 2.0), const("one", 1.0),
             const("axis2", [2], np.int64), const("w", w)]
    if features_type == TensorProto.FLOAT:
        nodes.append(n("Concat", ["ids3", "mask3", "pol3", "waves"], [features_name], axis=2))
    else:
        nodes.append(n("Concat", ["ids3", "mask3", "pol3", "waves"], ["features_f"], axis=2))
        nodes.append(n("Cast", ["features_f"], [features_name], to=features_type))
    return model(nodes, "stand_in_text_encoder",
                 [vinfo("input_ids", TensorProto.INT64, [1, SEQ]),
                  vinfo("attention_mask", TensorProto.INT64, [1, SEQ])],
                 [vinfo(features_name, features_type, [1, SEQ, width]),
                  vinfo("text_mask", TensorProto.BOOL, [1, SEQ])],
                 inits)


def presence_nodes():
    """presence [1,1] from the text pair; every other input joins it times zero."""
    n = helper.make_node
    return [
        # Presence: 4 x mean polarity of the rows the text mask keeps.
        n("Cast", ["text_mask"], ["tm"], to=TensorProto.FLOAT),
        n("Gather", ["text_features", "pol_index"], ["pol"], axis=2),
        n("Mul", ["pol", "tm"], ["pol_kept"]),
        n("ReduceSum", ["pol_kept", "axis1"], ["pol_sum"], keepdims=1),
        n("ReduceSum", ["tm", "axis1"], ["kept"], keepdims=1),
        n("Max", ["kept", "one"], ["kept1"]),
        n("Div", ["pol_sum", "kept1"], ["pol_mean"]),
        n("Mul", ["pol_mean", "four"], ["presence_raw"]),
        # Every input takes part (times zero) so that its type and shape are checked.
        n("ReduceMean", ["fpn_feat_1"], ["m1"], keepdims=0),
        n("ReduceMean", ["fpn_feat_2"], ["m2"], keepdims=0),
        n("ReduceMean", ["fpn_pos_2"], ["m3"], keepdims=0),
        n("Cast", ["input_boxes_labels"], ["labels_f"], to=TensorProto.FLOAT),
        n("Add", ["m1", "m2"], ["m12"]),
        n("Add", ["m12", "m3"], ["m123"]),
        n("Add", ["m123", "labels_f"], ["unused_sum"]),
        n("Mul", ["unused_sum", "zero"], ["unused_zero"]),
        n("Add", ["presence_raw", "unused_zero"], ["presence"]),
    ]


def presence_inits():
    return [const("pol_index", 2, np.int64), const("axis1", [1], np.int64), const("one", 1.0),
            const("zero", 0.0), const("four", 4.0)]


def decoder_inputs(channels, grid):
    return [vinfo("fpn_feat_0", TensorProto.FLOAT, [1, channels, grid, grid]),
            vinfo("fpn_feat_1", TensorProto.FLOAT, [1, channels, grid // 2, grid // 2]),
            vinfo("fpn_feat_2", TensorProto.FLOAT, [1, channels, grid // 4, grid // 4]),
            vinfo("fpn_pos_2", TensorProto.FLOAT, [1, channels, grid // 4, grid // 4]),
            vinfo("text_features", TensorProto.FLOAT, [1, SEQ, FEAT]),
            vinfo("text_mask", TensorProto.BOOL, [1, SEQ]),
            vinfo("input_boxes", TensorProto.FLOAT, [1, 1, 4]),
            vinfo("input_boxes_labels", TensorProto.INT64, [1, 1])]


def decoder(planes=INSTANCES, masks_rank=4, presence_count=1):
    n = helper.make_node
    nodes = presence_nodes() + [
        # Masks follow the image's subject map.
        n("Slice", ["fpn_feat_0", "subj_start", "subj_end", "axis1"], ["subject"]),
        n("Sub", ["subject", "one"], ["subject_tight"]),
        n("Neg", ["subject"], ["background"]),
        n("Mul", ["presence", "zero"], ["presence_zero"]),
        n("Add", ["presence_zero", "base_logits"], ["pred_logits"]),
        n("Tile", ["input_boxes", "box_repeats"], ["pred_boxes"]),
    ]
    planes_in = ["subject", "subject_tight", "background"][:planes]
    if masks_rank == 4:
        nodes.append(n("Concat", planes_in, ["pred_masks"], axis=1))
        masks_shape = [1, planes, GRID, GRID]
    else:
        nodes.append(n("Concat", planes_in, ["masks4"], axis=1))
        nodes.append(n("Squeeze", ["masks4", "axis0"], ["pred_masks"]))
        masks_shape = [planes, GRID, GRID]
    if presence_count == 1:
        nodes.append(n("Identity", ["presence"], ["presence_logits"]))
    else:
        nodes.append(n("Concat", ["presence"] * presence_count, ["presence_logits"], axis=1))
    inits = presence_inits() + [
        const("axis0", [0], np.int64),
        const("subj_start", [3], np.int64), const("subj_end", [4], np.int64),
        const("base_logits", [[4.0, 1.0, -4.0]]),
        const("box_repeats", [1, INSTANCES, 1], np.int64),
    ]
    return model(nodes, "stand_in_decoder", decoder_inputs(CHANNELS, GRID),
                 [vinfo("pred_masks", TensorProto.FLOAT, masks_shape),
                  vinfo("pred_logits", TensorProto.FLOAT, [1, INSTANCES]),
                  vinfo("presence_logits", TensorProto.FLOAT, [1, presence_count]),
                  vinfo("pred_boxes", TensorProto.FLOAT, [1, INSTANCES, 4])],
                 inits)


def real_vision_encoder():
    n = helper.make_node
    g = REAL_GRID
    nodes = [
        n("Resize", ["images", "", "", "small_size"], ["small"], mode="linear"),
        *subject_nodes("small"),
        n("Expand", ["subject", "shape0"], ["fpn_feat_0"]),
        n("AveragePool", ["subject"], ["subject1"], kernel_shape=[2, 2], strides=[2, 2]),
        n("Expand", ["subject1", "shape1"], ["fpn_feat_1"]),
        n("AveragePool", ["subject"], ["subject2"], kernel_shape=[4, 4], strides=[4, 4]),
        n("Expand", ["subject2", "shape2"], ["fpn_feat_2"]),
        n("Mul", ["fpn_feat_2", "zero"], ["feat2_zero"]),
        n("Add", ["feat2_zero", "pos"], ["fpn_pos_2"]),
    ]
    c = REAL_CHANNELS
    pos = np.linspace(-1.0, 1.0, c, dtype=np.float32).reshape(1, c, 1, 1)
    inits = subject_inits() + [
        const("zero", 0.0), const("pos", pos),
        const("small_size", [1, 3, g, g], np.int64),
        const("shape0", [1, c, g, g], np.int64),
        const("shape1", [1, c, g // 2, g // 2], np.int64),
        const("shape2", [1, c, g // 4, g // 4], np.int64),
    ]
    return model(nodes, "stand_in_vision_encoder",
                 [vinfo("images", TensorProto.FLOAT, [1, 3, 1008, 1008])],
                 [vinfo("fpn_feat_0", TensorProto.FLOAT, [1, c, g, g]),
                  vinfo("fpn_feat_1", TensorProto.FLOAT, [1, c, g // 2, g // 2]),
                  vinfo("fpn_feat_2", TensorProto.FLOAT, [1, c, g // 4, g // 4]),
                  vinfo("fpn_pos_2", TensorProto.FLOAT, [1, c, g // 4, g // 4])],
                 inits)


def real_decoder():
    n = helper.make_node
    nodes = presence_nodes() + [
        n("Slice", ["fpn_feat_0", "subj_start", "subj_end", "axis1"], ["subject"]),
        n("Mul", ["subject", "plane_scale"], ["scaled"]),
        n("Add", ["scaled", "plane_offset"], ["pred_masks"]),
        n("Mul", ["presence", "zero"], ["presence_zero"]),
        n("Add", ["presence_zero", "base_logits"], ["pred_logits"]),
        n("Tile", ["input_boxes", "box_repeats"], ["pred_boxes"]),
        n("Identity", ["presence"], ["presence_logits"]),
    ]
    k = REAL_INSTANCES
    rest = k - 3
    scale = np.concatenate([[1.0, 1.0, 0.5], -np.ones(rest)]).astype(np.float32)
    offset = np.concatenate([[0.0, -1.0, -0.5], -np.linspace(0.0, 4.0, rest)]).astype(np.float32)
    logits = np.concatenate([[4.0, 3.0, 2.0], np.linspace(-2.0, -6.0, rest)]).astype(np.float32)
    inits = presence_inits() + [
        const("subj_start", [0], np.int64), const("subj_end", [1], np.int64),
        const("plane_scale", scale.reshape(1, k, 1, 1)),
        const("plane_offset", offset.reshape(1, k, 1, 1)),
        const("base_logits", logits.reshape(1, k)),
        const("box_repeats", [1, k, 1], np.int64),
    ]
    g = REAL_GRID
    return model(nodes, "stand_in_decoder", decoder_inputs(REAL_CHANNELS, g),
                 [vinfo("pred_masks", TensorProto.FLOAT, [1, k, g, g]),
                  vinfo("pred_logits", TensorProto.FLOAT, [1, k]),
                  vinfo("presence_logits", TensorProto.FLOAT, [1, 1]),
                  vinfo("pred_boxes", TensorProto.FLOAT, [1, k, 4])],
                 inits)


def write_if_changed(path, data):
    """Leaves an identical file alone, so its time stamp does not trigger rebuilds."""
    try:
        with open(path, "rb") as f:
            if f.read() == data:
                return
    except OSError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def save(m, path):
    write_if_changed(path, m.SerializeToString())


def save_set(models, vision, text, dec):
    for name in ("vision-encoder.onnx", "vision-encoder-fp16.onnx", "vision-encoder-int8.onnx"):
        save(vision, os.path.join(models, name))
    for name in ("text-encoder.onnx", "text-encoder-fp16.onnx"):
        save(text, os.path.join(models, name))
    for name in ("geo-encoder-mask-decoder.onnx", "geo-encoder-mask-decoder-fp16.onnx"):
        save(dec, os.path.join(models, name))


def save_variants(variants):
    save(decoder(planes=2), os.path.join(variants, "decoder-two-planes.onnx"))
    save(decoder(masks_rank=3), os.path.join(variants, "decoder-3d-masks.onnx"))
    save(decoder(presence_count=2), os.path.join(variants, "decoder-two-presence.onnx"))
    save(vision_encoder(feat0_name="fpn_feat_zero"), os.path.join(variants, "vision-wrong-output.onnx"))
    save(text_encoder(features_name="features"), os.path.join(variants, "text-wrong-output.onnx"))
    save(text_encoder(features_type=TensorProto.INT32), os.path.join(variants, "text-int-features.onnx"))
    save(text_encoder(width=128), os.path.join(variants, "text-short-features.onnx"))
    write_if_changed(os.path.join(variants, "not-onnx.onnx"), b"this is not an ONNX model\n")


def main(argv):
    parser = argparse.ArgumentParser(usage=__doc__)
    parser.add_argument("out")
    parser.add_argument("--real-shapes", action="store_true")
    parser.add_argument("--tokenizer-script")
    args = parser.parse_args(argv[1:])
    models = os.path.join(args.out, "models")
    os.makedirs(models, exist_ok=True)

    if args.real_shapes:
        save_set(models, real_vision_encoder(), text_encoder(), real_decoder())
    else:
        save_set(models, vision_encoder(), text_encoder(), decoder())
        variants = os.path.join(args.out, "variants")
        os.makedirs(variants, exist_ok=True)
        save_variants(variants)

    if args.tokenizer_script and os.path.isfile(args.tokenizer_script):
        subprocess.run([sys.executable, args.tokenizer_script, os.path.join(models, "tokenizer.json")],
                       check=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
