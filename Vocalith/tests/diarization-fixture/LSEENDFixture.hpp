// A tiny LS-EEND step model with the real inputs and outputs ("frame" [1, 1,
// input_dim], the six caches, "ingest" [1], "decode" [1] → "full_logits" [1,
// 1, 6] and the six caches with "_out") and its JSON description, in the
// hub's folder layout (<raw value>/<stem>.mlmodelc and .json).
//
// The description gives only the required keys: input_dim 345, 8000 Hz,
// frame_hz 10 (so 23 mel bands, a context of 7 frames and a subsampling of
// 10). Each of four tones is one voice, and speaker slot k (full-output
// column k + 1) follows tone k: a row whose base frames show tone k's mel band
// jump up by more than kJump (log10 units, three frames apart) turns the
// slot on, a drop turns it off, and the slot's state lives in "enc_ret_kv".
// Recordings start with silence (the normalisation hides a voice already
// sounding at the first frame). "enc_ret_scale" counts the ingested rows.
// With convDelay 2, "top_buffer" [2, 6] is the delay line: a step answers the
// row taken in two steps before.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "DiarizationFixture.hpp"

namespace vocalith::lseendfixture {

constexpr int kTones = 4;
constexpr int kSampleRate = 8000;
constexpr float kJump = 6.5f;

struct Options {
  int convDelay = 0;
  // Elements of "dec_ret_kv" (passed through unchanged): the benchmark's state size.
  int passThroughElements = 8;
  // Leave this output out of the model.
  std::string missingOutput;
};

double toneFrequency(int tone);
int toneBand(int tone);

// The description (JSON) of a model written with these options.
std::string metadataJson(Options options = {});
// Writes <folder>/<model path>.mlmodelc (or .mlpackage) and <model path>.json
// for the variant's model path, e.g. "DIHARD II/ls_eend_dih2_step".
void writeVariant(const std::filesystem::path& folder, const std::string& modelPath, Options options = {},
                  bool package = false);

// `seconds` at 8 kHz: silent except for the turns (tones 0 … 3), each faded in and out over 30 ms.
std::vector<float> speak(const std::vector<diarfixture::Turn>& turns, double seconds, float amplitude = 0.3f);

}  // namespace vocalith::lseendfixture
