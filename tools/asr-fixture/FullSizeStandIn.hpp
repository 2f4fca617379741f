// A full-size stand-in of the batch recognizer's v3 model set, for
// benchmarks: the real feature names, shapes and widths (a 128-band log-mel
// preprocessor over 15 s windows, an encoder of 24 conformer blocks of width
// 1024 with subsampling by 8, a two-layer LSTM prediction network of 640 over
// 8,193 tokens and a joint network over 8,193 tokens and 5 durations), random
// weights stored in half precision and widened at load, as mixed-precision
// bundles are published. The encoder is written as an ONNX graph
// (tools/onnx2mlrt/asr_encoder.py) and converted by onnx2mlrt, so the same
// graph runs in onnxruntime as its twin. Its tokens mean nothing: the joint
// network answers a token on every frame it is asked about, with a duration
// of four frames, about as often as speech has tokens.
#pragma once

#include <cstdint>
#include <filesystem>

namespace vocalith::asrfixture {

struct StandIn {
  std::filesystem::path models;         // Preprocessor.mlmodelc, Encoder.mlmodelc, ... and parakeet_vocab.json
  std::filesystem::path encoderOnnx;    // the encoder's ONNX twin (its weights in encoder.onnx.data beside it)
  std::filesystem::path encoderInputs;  // mel.npy and mel_length.npy for the twin and the bundle
  std::uint64_t storedWeightBytes = 0;  // the weights files of the four bundles
};

// Writes the stand-in into `folder` (models/, encoder-onnx/), or finds it
// there from an earlier call with the same layout. Needs the ONNX tools
// (Python with onnx and numpy); throws std::runtime_error when they fail.
// About 1.2 GB of bundles and 2.4 GB of ONNX weights.
StandIn writeFullSizeStandIn(const std::filesystem::path& folder);

// Where benchmarks keep it: $MURMELO_BENCH_CACHE, else
// ${XDG_CACHE_HOME:-$HOME/.cache}/murmelo-bench, then "asr-v3-stand-in".
std::filesystem::path standInCacheFolder();

}  // namespace vocalith::asrfixture
