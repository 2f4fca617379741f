// Small PocketTTS step models with the real input and output names and
// shapes, for the model-step tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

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
// mimi_decoder_v2: the latent repeated into `samples` values (float16 when
// asked), and every state output its state plus one (the state itself when
// the output has the state's name); states are [1, 2], offsets [1].
void writeMimiDecoder(const std::filesystem::path& bundle, std::int64_t samples = 1920, bool half = false);
// constants_bin/manifest.json and constants_bin/mimi_init_state/ for that decoder.
void writeMimiState(const std::filesystem::path& repository);
// A tokenizer model whose pieces are "▁" and the printable ASCII characters,
// each scored -1: a text of n characters counts n + 1 tokens.
std::vector<std::uint8_t> characterTokenizer();
// A whole repository: the four step models (flowlm_step with `options`), the
// constants (BOS, a full-size embedding table, the character tokenizer, the
// Mimi state) and the voice "alba" of one row.
void writeRepository(const std::filesystem::path& repository, const StepOptions& options = {});

}  // namespace vocalith::pocketfixture
