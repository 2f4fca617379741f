// The PocketTTS fixture repository: the five bundles with the real input and
// output names and shapes (six caches of [2, 1, 512, 16, 64], the 26 Mimi
// state tensors), scripted so that the end-of-speech logit rises at a known
// step, and "constants_bin" (BOS embedding, a full-size text embedding
// table, a tokenizer, manifest.json with "mimi_init_state", voice prompts).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vocalith::pocketfixture {

struct StepOptions {
  // A layer whose position output gets another name (-1: none).
  int misnamedPositionLayer = -1;
  // flowlm_step: without the EOS logit output.
  bool withoutEosLogit = false;
  // flowlm_step: the EOS logit is the position of layer 0 minus this...
  float eosOffset = 30.0f;
  // ...unless a step is given: then the logit first rises above -4.0 at this
  // flowlm_step of a chunk (counted from 0 in the cache the chunk starts
  // with), whatever the voice and text lengths.
  std::optional<int> eosStep;
};

// Mimi state tensors of [1, 2] (offsets [1]), or of sizes of the order the
// real decoder carries (attention caches of 1 MiB, convolution histories).
enum class MimiShapes { small, real };

// cond_step: writes the conditioning row into every layer's cache at its
// position (in both halves; the value half's last element is 0) and advances
// the position by one.
void writeCondStep(const std::filesystem::path& bundle, const StepOptions& options = {});
// flowlm_step: the same with the sequence repeated 32 times, its value half's
// last element 1 (so the cache counts its flowlm_step rows); "input" is the
// BOS embedding repeated 32 times plus the position, "var_2582" the logit.
void writeFlowlmStep(const std::filesystem::path& bundle, const StepOptions& options = {});
// flow_decoder: velocity = the first 32 values of transformer_out minus the latent.
void writeFlowDecoder(const std::filesystem::path& bundle);
// mimi_decoder_v2: the latent repeated into `samples` values (float16 when
// asked), and every state output its state plus one (the state itself when
// the output has the state's name).
void writeMimiDecoder(const std::filesystem::path& bundle, std::int64_t samples = 1920, bool half = false,
                      MimiShapes shapes = MimiShapes::small);
// constants_bin/manifest.json and constants_bin/mimi_init_state/ for that decoder.
void writeMimiState(const std::filesystem::path& repository, MimiShapes shapes = MimiShapes::small);
// mimi_encoder: "audio" [1, 1, n] (n a multiple of 1920) into "conditioning"
// [1, n / 1920, 1024], each row the first 1024 samples of its 80 ms frame.
void writeMimiEncoder(const std::filesystem::path& bundle);

// A tokenizer model whose pieces are "▁" and the printable ASCII characters,
// each scored -1: a text of n characters counts n + 1 tokens.
std::vector<std::uint8_t> characterTokenizer();
// A unigram model trained by `spmTrain` on English-like lines (identity
// normalisation, spaces kept as written), written to `model`.
void trainTokenizer(const std::filesystem::path& spmTrain, const std::filesystem::path& model);

struct RepositoryOptions {
  StepOptions steps;
  MimiShapes mimi = MimiShapes::small;
  // spm_train's path: the tokenizer is trained with it; none: the character tokenizer.
  std::optional<std::filesystem::path> spmTrain;
  bool withEncoder = false;
  // Rows of the voice prompt "alba".
  int voiceRows = 1;
};

// A whole repository: the four step models, the constants and the voice
// "alba" (and the Mimi encoder when asked).
void writeRepository(const std::filesystem::path& repository, const RepositoryOptions& options);
void writeRepository(const std::filesystem::path& repository, const StepOptions& options = {});

}  // namespace vocalith::pocketfixture
