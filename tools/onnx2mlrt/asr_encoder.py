#!/usr/bin/python3
"""Writes a full-size stand-in of the batch recognizer's encoder as an ONNX
graph with seeded random weights, and inputs for it: the runtime's benchmark
converts it with onnx2mlrt (weights stored as fp16) and runs both.

  asr_encoder.py OUT_DIR [--blocks 24] [--width 1024] [--mels 128] [--mel-frames 1501] [--seed 17]

The encoder, on mel [1, MELS, F] and mel_length [1] (int32): subsampling by 8
over time and frequency (a 3 x 3 convolution to 256 channels with stride 2,
then twice a depthwise 3 x 3 convolution with stride 2 and a pointwise one,
each followed by relu), a linear layer to WIDTH, then BLOCKS conformer blocks
(conformer_block.py: feed-forward half steps of 4 x WIDTH, self-attention of
8 heads, a convolution module with 9 taps, a final layer norm). Outputs
encoder [1, WIDTH, T] and encoder_length [1] (int32), T = F subsampled.
Every weight is a value of half precision (stored as float32 here), so the
bundle that keeps them as fp16 computes the same function. The weights lie in
OUT_DIR/encoder.onnx.data beside OUT_DIR/encoder.onnx (past protobuf's 2 GB).
Also writes OUT_DIR/mel.npy and OUT_DIR/mel_length.npy."""

import argparse
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))

from conformer_block import Graph  # noqa: E402


class HalfGraph(Graph):
    """Weights drawn fast and rounded to half precision."""

    def __init__(self, seed):
        super().__init__(seed)
        self.fast = np.random.default_rng(seed)

    def weight(self, shape, fan_in):
        w = self.fast.standard_normal(shape, dtype=np.float32) * np.float32(1.0 / np.sqrt(fan_in))
        return self.const(w.astype(np.float16).astype(np.float32), "w")

    def const(self, value, stem="c"):
        value = np.asarray(value)
        if value.dtype == np.float32:
            value = value.astype(np.float16).astype(np.float32)
        return super().const(value, stem)


def subsample(g, x, mels, channels=256):
    """[1, MELS, F] -> [1, F/8, channels * MELS/8]."""
    t = g.op("Transpose", [x], perm=[0, 2, 1])
    h = g.op("Unsqueeze", [t, g.const(np.array([1], np.int64))])  # [1, 1, F, MELS]

    def bias(n):
        return g.const((0.05 * g.random.randn(n)).astype(np.float32), "bias")

    h = g.op("Relu", [g.op("Conv", [h, g.weight((channels, 1, 3, 3), 9), bias(channels)], kernel_shape=[3, 3],
                           strides=[2, 2], pads=[1, 1, 1, 1])])
    for _ in range(2):
        d = g.op("Conv", [h, g.weight((channels, 1, 3, 3), 9), bias(channels)], kernel_shape=[3, 3], strides=[2, 2],
                 pads=[1, 1, 1, 1], group=channels)
        h = g.op("Relu", [g.op("Conv", [d, g.weight((channels, channels, 1, 1), channels), bias(channels)],
                               kernel_shape=[1, 1])])
    # [1, C, F/8, MELS/8] -> [1, F/8, C * MELS/8]
    h = g.op("Transpose", [h], perm=[0, 2, 1, 3])
    return g.op("Reshape", [h, g.const(np.array([1, -1, channels * ((mels + 7) // 8)], np.int64))])


def encoder_length(g, length):
    """Each stride-2 step: (L - 1) / 2 + 1."""
    one, two = g.const(np.array([1], np.int32)), g.const(np.array([2], np.int32))
    for _ in range(3):
        length = g.op("Add", [g.op("Div", [g.op("Sub", [length, one]), two]), one])
    return length


def build(blocks, width, mels, mel_frames, seed):
    g = HalfGraph(seed)
    frames = mel_frames
    for _ in range(3):
        frames = (frames - 1) // 2 + 1
    h = subsample(g, "mel", mels)
    h = g.linear(h, 256 * ((mels + 7) // 8), width)
    for _ in range(blocks):
        h = g.feed_forward(h, width)
        h = g.attention(h, width, frames, 8)
        h = g.convolution(h, width, taps=9)
        h = g.feed_forward(h, width)
        h = g.layer_norm(h, width)
    g.nodes.append(helper.make_node("Transpose", [h], ["encoder"], perm=[0, 2, 1]))
    g.nodes.append(helper.make_node("Identity", [encoder_length(g, "mel_length")], ["encoder_length"]))
    graph = helper.make_graph(g.nodes, "asr_encoder",
                              [helper.make_tensor_value_info("mel", TensorProto.FLOAT, [1, mels, mel_frames]),
                               helper.make_tensor_value_info("mel_length", TensorProto.INT32, [1])],
                              [helper.make_tensor_value_info("encoder", TensorProto.FLOAT, [1, width, frames]),
                               helper.make_tensor_value_info("encoder_length", TensorProto.INT32, [1])],
                              g.initializers)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)], producer_name="asr_encoder.py")
    model.ir_version = 8
    mel = g.fast.standard_normal((1, mels, mel_frames), dtype=np.float32)
    return model, mel


def main():
    parser = argparse.ArgumentParser(description="full-size recognizer encoder stand-in as ONNX, seeded")
    parser.add_argument("out")
    parser.add_argument("--blocks", type=int, default=24)
    parser.add_argument("--width", type=int, default=1024)
    parser.add_argument("--mels", type=int, default=128)
    parser.add_argument("--mel-frames", type=int, default=1501)
    parser.add_argument("--seed", type=int, default=17)
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    model, mel = build(args.blocks, args.width, args.mels, args.mel_frames, args.seed)
    path = os.path.join(args.out, "encoder.onnx")
    onnx.save(model, path, save_as_external_data=True, all_tensors_to_one_file=True, location="encoder.onnx.data",
              size_threshold=1024)
    onnx.checker.check_model(path)
    np.save(os.path.join(args.out, "mel.npy"), mel)
    np.save(os.path.join(args.out, "mel_length.npy"), np.array([args.mel_frames], np.int32))


if __name__ == "__main__":
    main()
