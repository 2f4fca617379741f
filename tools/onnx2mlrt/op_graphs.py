#!/usr/bin/python3
"""Writes the single-operation ONNX graphs the runtime's peer benchmark times
beside the runtime, with seeded inputs as .npy files:

  sdpa_T_E.onnx      attention of 8 heads, T frames, head size E, as an
                     exported model writes it: MatMul(q, kᵀ) · 1/√E,
                     Softmax, MatMul(·, v); inputs q.npy, k.npy, v.npy
                     ([1, 8, T, E]) under sdpa_T_E/
  conv_transpose.onnx  a speech decoder's upsampler: ConvTranspose 512 → 256
                     channels, kernel 16, stride 8, padding 4 over 188
                     frames; input x.npy, weights weight.npy and bias.npy

    /usr/bin/python3 op_graphs.py OUT_DIR

Needs Debian's python3-onnx and python3-numpy.
"""
import math
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def save(path, array):
    np.save(path, np.ascontiguousarray(array, dtype=np.float32))


def sdpa(out, frames, size, heads=8):
    rng = np.random.default_rng(frames * 1000 + size)
    folder = os.path.join(out, f"sdpa_{frames}_{size}")
    os.makedirs(folder, exist_ok=True)
    shape = [1, heads, frames, size]
    for name in ("q", "k", "v"):
        save(os.path.join(folder, name + ".npy"), rng.standard_normal(shape))
    inputs = [helper.make_tensor_value_info(n, TensorProto.FLOAT, shape) for n in ("q", "k", "v")]
    output = helper.make_tensor_value_info("y", TensorProto.FLOAT, shape)
    scale = numpy_helper.from_array(np.array(1 / math.sqrt(size), np.float32), "scale")
    nodes = [
        helper.make_node("Transpose", ["k"], ["kt"], perm=[0, 1, 3, 2]),
        helper.make_node("MatMul", ["q", "kt"], ["scores"]),
        helper.make_node("Mul", ["scores", "scale"], ["scaled"]),
        helper.make_node("Softmax", ["scaled"], ["weights"], axis=-1),
        helper.make_node("MatMul", ["weights", "v"], ["y"]),
    ]
    graph = helper.make_graph(nodes, "sdpa", inputs, [output], [scale])
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)]),
              os.path.join(out, f"sdpa_{frames}_{size}.onnx"))


def conv_transpose(out, channels=512, outputs=256, kernel=16, stride=8, pad=4, frames=188):
    rng = np.random.default_rng(8)
    folder = os.path.join(out, "conv_transpose")
    os.makedirs(folder, exist_ok=True)
    x = rng.standard_normal([1, channels, frames])
    weight = rng.standard_normal([channels, outputs, kernel]) / math.sqrt(channels * kernel)
    bias = rng.standard_normal([outputs]) * 0.1
    for name, array in (("x", x), ("weight", weight), ("bias", bias)):
        save(os.path.join(folder, name + ".npy"), array)
    length = (frames - 1) * stride + kernel - 2 * pad
    node = helper.make_node("ConvTranspose", ["x", "weight", "bias"], ["y"], strides=[stride], pads=[pad, pad],
                            kernel_shape=[kernel])
    graph = helper.make_graph(
        [node], "conv_transpose", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, channels, frames])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, outputs, length])],
        [numpy_helper.from_array(weight.astype(np.float32), "weight"),
         numpy_helper.from_array(bias.astype(np.float32), "bias")])
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)]),
              os.path.join(out, "conv_transpose.onnx"))


if __name__ == "__main__":
    target = sys.argv[1]
    os.makedirs(target, exist_ok=True)
    for frames in (188, 1500):
        for size in (64, 128):
            sdpa(target, frames, size)
    conv_transpose(target)
