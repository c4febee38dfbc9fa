#!/usr/bin/python3
"""Writes the small ONNX models that drive the error paths of the model tests.

Usage: make_models.py OUTPUT_DIR

Each model takes a float input [1, 3, H, W] and mostly answers with constants, so every file stays
a few kilobytes and its outputs are known exactly.
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13


def const_node(name, array):
    return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(np.asarray(array), name + "_value"))


def output_info(name, array):
    array = np.asarray(array)
    elem = onnx.mapping.NP_TYPE_TO_TENSOR_TYPE[array.dtype]
    return helper.make_tensor_value_info(name, elem, list(array.shape))


def save(out_dir, file_name, inputs, outputs, extra_nodes=(), extra_outputs=()):
    """inputs: [(name, [1, 3, H, W])]; outputs: [(name, array)] answered as constants."""
    nodes = [const_node(name, array) for name, array in outputs] + list(extra_nodes)
    graph = helper.make_graph(
        nodes,
        os.path.splitext(file_name)[0],
        [helper.make_tensor_value_info(name, TensorProto.FLOAT, shape) for name, shape in inputs],
        [output_info(name, array) for name, array in outputs] + list(extra_outputs),
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(out_dir, file_name))


def f32(values, shape=None):
    a = np.asarray(values, dtype=np.float32)
    return a.reshape(shape) if shape is not None else a.reshape(1, -1)


def detector_outputs(strides):
    """One passing anchor (index 0) per stride, zero box and landmark offsets."""
    outs = {}
    for s in strides:
        outs[f"cls_{s}"] = f32([1.0, 0.0])
        outs[f"obj_{s}"] = f32([1.0, 1.0])
        outs[f"bbox_{s}"] = f32(np.zeros(8))
        outs[f"kps_{s}"] = f32(np.zeros(20))
    return outs


def main():
    out_dir = sys.argv[1]
    os.makedirs(out_dir, exist_ok=True)
    det_in = [("input", [1, 3, 640, 640])]
    emb_in = [("input", [1, 3, 112, 112])]
    live_in = [("input", [1, 3, 80, 80])]

    # Detector whose stride 32 lacks its landmarks, after strides 8 and 16 gave candidates.
    outs = detector_outputs([8, 16, 32])
    del outs["kps_32"]
    save(out_dir, "det_no_kps32.onnx", det_in, list(outs.items()))

    # Detector whose landmark output of stride 16 ends before its passing anchor 1.
    outs = detector_outputs([8, 16, 32])
    outs["cls_16"] = f32([0.0, 1.0])
    outs["kps_16"] = f32(np.zeros(10))
    save(out_dir, "det_short_kps16.onnx", det_in, list(outs.items()))

    # Detector with NaN scores of both signs among ordinary ones (anchors 0 to 3 of stride 8, side
    # by side and not overlapping); strides 16 and 32 pass nothing.
    outs = detector_outputs([8, 16, 32])
    neg_nan = np.frombuffer(np.uint32(0xFFC00000).tobytes(), dtype=np.float32)[0]
    outs["cls_8"] = f32([0.81, np.nan, 0.64, neg_nan])
    outs["obj_8"] = f32([1.0, 1.0, 1.0, 1.0])
    outs["bbox_8"] = f32(np.zeros(16))
    outs["kps_8"] = f32(np.zeros(40))
    for s in (16, 32):
        outs[f"cls_{s}"] = f32([0.0])
    save(out_dir, "det_nan_scores.onnx", det_in, list(outs.items()))

    # Embedders. The first output alone counts: "ones" carries a second, malformed one.
    save(out_dir, "emb_ones.onnx", emb_in, [("output", f32(np.ones(512))), ("extra", f32(np.ones(300)))])
    save(out_dir, "emb_zeros.onnx", emb_in, [("output", f32(np.zeros(512)))])
    nan_one = np.ones(512, dtype=np.float32)
    nan_one[7] = np.nan
    save(out_dir, "emb_nan.onnx", emb_in, [("output", f32(nan_one))])
    tiny = np.zeros(512, dtype=np.float32)
    tiny[3] = 1e-9
    save(out_dir, "emb_tiny.onnx", emb_in, [("output", f32(tiny))])
    save(out_dir, "emb_300.onnx", emb_in, [("output", f32(np.ones(300)))])
    save(out_dir, "emb_2x256.onnx", emb_in, [("output", f32(np.arange(512), (2, 256)))])
    save(out_dir, "emb_no_inputs.onnx", [], [("output", f32(np.ones(512)))])

    # Embedder fed under its own input name: it answers the first 512 values of its input tensor.
    flat = helper.make_node("Flatten", ["data"], ["flat"], axis=1)
    starts = const_node("starts", np.array([0], dtype=np.int64))
    ends = const_node("ends", np.array([512], dtype=np.int64))
    axes = const_node("axes", np.array([1], dtype=np.int64))
    head = helper.make_node("Slice", ["flat", "starts", "ends", "axes"], ["output"])
    save(out_dir, "emb_named_data.onnx", [("data", [1, 3, 112, 112])], [],
         extra_nodes=[flat, starts, ends, axes, head],
         extra_outputs=[helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, 512])])

    # Liveness models with degenerate or unreadable outputs.
    save(out_dir, "live_one_value.onnx", live_in, [("output", f32([3.0]))])
    save(out_dir, "live_no_values.onnx", live_in, [("output", f32(np.zeros(0)))])
    save(out_dir, "live_int_output.onnx", live_in, [("output", np.array([[1, 2, 3]], dtype=np.int64))])

    # Liveness models with constant class scores: equal scores give exactly 0.5, a NaN gives NaN.
    save(out_dir, "live_half.onnx", live_in, [("output", f32([0.0, 0.0]))])
    save(out_dir, "live_nan.onnx", live_in, [("output", f32([np.nan, 0.0]))])


if __name__ == "__main__":
    main()
