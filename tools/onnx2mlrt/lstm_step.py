#!/usr/bin/python3
"""Writes one step of a transducer's prediction network as an ONNX graph with
seeded random weights, and inputs for it: the runtime's peer benchmark runs it
in the runtime (converted by onnx2mlrt) and in onnxruntime.

  lstm_step.py OUT_DIR [--width 640] [--layers 2] [--seed 11]

The step, on x [1, 1, W] (the embedded token) and the states h_in, c_in
[L, 1, W]: L LSTM layers of width W, each taking the one before's output and
its own slice of the states; outputs y [1, 1, W], h_out and c_out [L, 1, W].
Writes OUT_DIR/lstm_step.onnx and OUT_DIR/x.npy, h_in.npy, c_in.npy.
Needs Debian's python3-onnx and python3-numpy."""

import argparse
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def build(width, layers, seed):
    rng = np.random.default_rng(seed)
    nodes, initializers = [], []

    def const(name, value):
        initializers.append(numpy_helper.from_array(np.asarray(value), name))
        return name

    split = const("split", np.ones(layers, np.int64))
    nodes.append(helper.make_node("Split", ["h_in", split], [f"h0_{l}" for l in range(layers)], axis=0))
    nodes.append(helper.make_node("Split", ["c_in", split], [f"c0_{l}" for l in range(layers)], axis=0))
    x = "x"
    scale = 1.0 / np.sqrt(width)
    for l in range(layers):
        w = const(f"W{l}", (rng.standard_normal((1, 4 * width, width)) * scale).astype(np.float32))
        r = const(f"R{l}", (rng.standard_normal((1, 4 * width, width)) * scale).astype(np.float32))
        b = const(f"B{l}", (rng.standard_normal((1, 8 * width)) * 0.05).astype(np.float32))
        nodes.append(helper.make_node("LSTM", [x, w, r, b, "", f"h0_{l}", f"c0_{l}"],
                                      [f"seq{l}", f"h{l}", f"c{l}"], hidden_size=width))
        # Y is [T, directions, B, W]: the next layer takes [T, B, W].
        nodes.append(helper.make_node("Squeeze", [f"seq{l}", const(f"axis{l}", np.array([1], np.int64))],
                                      [f"out{l}"]))
        x = f"out{l}"
    nodes.append(helper.make_node("Identity", [x], ["y"]))
    nodes.append(helper.make_node("Concat", [f"h{l}" for l in range(layers)], ["h_out"], axis=0))
    nodes.append(helper.make_node("Concat", [f"c{l}" for l in range(layers)], ["c_out"], axis=0))
    state = [layers, 1, width]
    graph = helper.make_graph(
        nodes, "lstm_step",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 1, width]),
         helper.make_tensor_value_info("h_in", TensorProto.FLOAT, state),
         helper.make_tensor_value_info("c_in", TensorProto.FLOAT, state)],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 1, width]),
         helper.make_tensor_value_info("h_out", TensorProto.FLOAT, state),
         helper.make_tensor_value_info("c_out", TensorProto.FLOAT, state)],
        initializers)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)], producer_name="lstm_step.py")
    model.ir_version = 8
    onnx.checker.check_model(model)
    inputs = {"x": rng.standard_normal((1, 1, width)) * 0.5, "h_in": rng.standard_normal(state) * 0.5,
              "c_in": rng.standard_normal(state) * 0.5}
    return model, {k: v.astype(np.float32) for k, v in inputs.items()}


def main():
    parser = argparse.ArgumentParser(description="prediction-network step as ONNX, seeded")
    parser.add_argument("out")
    parser.add_argument("--width", type=int, default=640)
    parser.add_argument("--layers", type=int, default=2)
    parser.add_argument("--seed", type=int, default=11)
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    model, inputs = build(args.width, args.layers, args.seed)
    onnx.save(model, os.path.join(args.out, "lstm_step.onnx"))
    for name, value in inputs.items():
        np.save(os.path.join(args.out, name + ".npy"), value)


if __name__ == "__main__":
    main()
