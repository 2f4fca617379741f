#!/usr/bin/python3
"""Writes a conformer-style block as an ONNX graph with seeded random weights,
and an input for it: the model runtime's agreement test and benchmark run it
in the runtime (converted by onnx2mlrt) and in onnxruntime.

  conformer_block.py OUT_DIR [--width 1024] [--frames 188] [--heads 8] [--seed 7]

The block, on x [1, T, D]: a feed-forward half step (layer norm, D -> 4D,
swish, 4D -> D, times 0.5, residual), self-attention (layer norm, q, k, v
projections with bias, heads of D/H, scaled dot products, softmax, output
projection, residual), the convolution module (layer norm, pointwise
convolution to 2D, GLU, depthwise convolution of 31 taps, batch norm, swish,
pointwise convolution, residual), a second feed-forward half step and a
final layer norm. Writes OUT_DIR/conformer_block.onnx and OUT_DIR/x.npy."""

import argparse
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


class Graph:
    def __init__(self, seed):
        self.random = np.random.RandomState(seed)
        self.nodes, self.initializers = [], []
        self.count = 0

    def name(self, stem):
        self.count += 1
        return "%s_%d" % (stem, self.count)

    def weight(self, shape, fan_in):
        return self.const(self.random.normal(0.0, 1.0 / np.sqrt(fan_in), shape).astype(np.float32), "w")

    def const(self, value, stem="c"):
        name = self.name(stem)
        self.initializers.append(numpy_helper.from_array(np.asarray(value), name))
        return name

    def op(self, op_type, inputs, stem=None, outputs=1, **attrs):
        names = [self.name(stem or op_type.lower()) for _ in range(outputs)]
        self.nodes.append(helper.make_node(op_type, inputs, names, **attrs))
        return names[0] if outputs == 1 else names

    def layer_norm(self, x, d):
        gamma = self.const((1.0 + 0.1 * self.random.randn(d)).astype(np.float32), "gamma")
        beta = self.const((0.1 * self.random.randn(d)).astype(np.float32), "beta")
        return self.op("LayerNormalization", [x, gamma, beta], axis=-1, epsilon=1e-5)

    def linear(self, x, d_in, d_out):
        bias = self.const((0.05 * self.random.randn(d_out)).astype(np.float32), "bias")
        return self.op("Add", [self.op("MatMul", [x, self.weight((d_in, d_out), d_in)]), bias])

    def swish(self, x):
        return self.op("Mul", [x, self.op("Sigmoid", [x])])

    def feed_forward(self, x, d):
        h = self.swish(self.linear(self.layer_norm(x, d), d, 4 * d))
        y = self.linear(h, 4 * d, d)
        return self.op("Add", [x, self.op("Mul", [y, self.const(np.float32(0.5))])])

    def attention(self, x, d, frames, heads):
        n = self.layer_norm(x, d)
        dh = d // heads

        def split(v):
            r = self.op("Reshape", [v, self.const(np.array([1, frames, heads, dh], np.int64))])
            return self.op("Transpose", [r], perm=[0, 2, 1, 3])

        q = split(self.linear(n, d, d))
        k = self.op("Transpose", [self.op("Reshape", [self.linear(n, d, d),
                                                      self.const(np.array([1, frames, heads, dh], np.int64))])],
                    perm=[0, 2, 3, 1])
        v = split(self.linear(n, d, d))
        scores = self.op("Mul", [self.op("MatMul", [q, k]), self.const(np.float32(1.0 / np.sqrt(dh)))])
        context = self.op("MatMul", [self.op("Softmax", [scores], axis=-1), v])
        merged = self.op("Reshape", [self.op("Transpose", [context], perm=[0, 2, 1, 3]),
                                     self.const(np.array([1, frames, d], np.int64))])
        return self.op("Add", [x, self.linear(merged, d, d)])

    def convolution(self, x, d, taps=31):
        n = self.op("Transpose", [self.layer_norm(x, d)], perm=[0, 2, 1])  # [1, D, T]
        up = self.op("Conv", [n, self.weight((2 * d, d, 1), d), self.const((0.05 * self.random.randn(2 * d)).astype(
            np.float32), "bias")], kernel_shape=[1])
        a, b = self.op("Split", [up, self.const(np.array([d, d], np.int64))], outputs=2, axis=1)
        gated = self.op("Mul", [a, self.op("Sigmoid", [b])])
        depthwise = self.op("Conv", [gated, self.weight((d, 1, taps), taps),
                                     self.const((0.05 * self.random.randn(d)).astype(np.float32), "bias")],
                            kernel_shape=[taps], pads=[taps // 2, taps // 2], group=d)
        normed = self.op("BatchNormalization", [
            depthwise, self.const((1.0 + 0.1 * self.random.randn(d)).astype(np.float32), "scale"),
            self.const((0.1 * self.random.randn(d)).astype(np.float32), "shift"),
            self.const((0.1 * self.random.randn(d)).astype(np.float32), "mean"),
            self.const((0.5 + self.random.rand(d)).astype(np.float32), "variance")], epsilon=1e-5)
        down = self.op("Conv", [self.swish(normed), self.weight((d, d, 1), d)], kernel_shape=[1])
        return self.op("Add", [x, self.op("Transpose", [down], perm=[0, 2, 1])])


def build(width, frames, heads, seed):
    g = Graph(seed)
    x = "x"
    h = g.feed_forward(x, width)
    h = g.attention(h, width, frames, heads)
    h = g.convolution(h, width)
    h = g.feed_forward(h, width)
    out = g.layer_norm(h, width)
    g.nodes.append(helper.make_node("Identity", [out], ["y"]))
    graph = helper.make_graph(g.nodes, "conformer_block",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, frames, width])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, frames, width])],
                              g.initializers)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)], producer_name="conformer_block.py")
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model, g.random.normal(0.0, 1.0, (1, frames, width)).astype(np.float32)


def main():
    parser = argparse.ArgumentParser(description="conformer-style block as ONNX, seeded")
    parser.add_argument("out")
    parser.add_argument("--width", type=int, default=1024)
    parser.add_argument("--frames", type=int, default=188)
    parser.add_argument("--heads", type=int, default=8)
    parser.add_argument("--seed", type=int, default=7)
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    model, x = build(args.width, args.frames, args.heads, args.seed)
    onnx.save(model, os.path.join(args.out, "conformer_block.onnx"))
    np.save(os.path.join(args.out, "x.npy"), x)


if __name__ == "__main__":
    main()
