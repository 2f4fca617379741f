// Small PocketTTS step models with the real input and output names and
// shapes, for the model-step tests.
#pragma once

#include <filesystem>

namespace vocalith::pocketfixture {

struct StepOptions {
  // A layer whose position output gets another name (-1: none).
  int misnamedPositionLayer = -1;
  // flowlm_step: without the EOS logit output.
  bool withoutEosLogit = false;
  // flowlm_step: the EOS logit is the position of layer 0 minus this.
  float eosOffset = 30.0f;
};

// cond_step: writes the conditioning row into every layer's cache at its
// position and advances the position by one.
void writeCondStep(const std::filesystem::path& bundle, const StepOptions& options = {});
// flowlm_step: the same with the sequence; "input" is the BOS embedding
// repeated 32 times plus the position, "var_2582" the position minus eosOffset.
void writeFlowlmStep(const std::filesystem::path& bundle, const StepOptions& options = {});
// flow_decoder: velocity = the first 32 values of transformer_out minus the latent.
void writeFlowDecoder(const std::filesystem::path& bundle);

}  // namespace vocalith::pocketfixture
