// Small bundles for the streaming recognizers and the voice-activity
// detector, with the real feature names, ranks, element types and shapes
// (the end-of-utterance caches [17, 1, 70, 512], the Nemotron caches of its
// configuration), and the audio they understand.
//
// Each fixture "word" is a tone. The end-of-utterance encoder finds the
// loudest tone in the log-mel features of its window; the Nemotron
// preprocessor measures each tone's amplitude per 10 ms and its encoder finds
// the loudest tone per 80 ms frame. A tone makes the encoder want a token:
// a word's token, the end-of-utterance token 1024 (end-of-utterance models),
// or a probe token that tells how many chunks the encoder has counted in its
// caches ("c<n>" from the length cache, "t<n>" from the time cache; n is at
// most 99). Silence wants the blank. The joint networks emit what the frame
// wants unless it is the token fed to the prediction network (so a held tone
// is one word, and a word right after itself is heard once); the prediction
// networks count their runs in their states.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mlrt/MultiArray.hpp"
#include "vocalith/streaming/StreamingChunkSize.hpp"

namespace vocalith::streamingfixture {

enum class Tone { alpha, bravo, charlie, delta, echo, foxtrot, endOfUtterance, chunkProbe, timeProbe };
constexpr int kTones = 9;
constexpr int kSampleRate = 16000;
constexpr float kAmplitude = 0.3f;

double toneFrequency(Tone tone);
// Words only: "alpha" … "foxtrot", and their token ids (10 + index).
std::string wordText(Tone word);
std::int64_t wordToken(Tone word);
// The token a probe tone gives after n counted chunks.
std::int64_t chunkProbeToken(std::int64_t chunks);
std::int64_t timeProbeToken(std::int64_t chunks);

struct Piece {
  std::optional<Tone> tone;  // none: silence
  std::int64_t samples = 0;
  float amplitude = kAmplitude;
};
std::vector<float> render(const std::vector<Piece>& pieces);

// The token table of both families ("vocab.json" / "tokenizer.json").
void writeVocabulary(const std::filesystem::path& file);

// --- end-of-utterance models -----------------------------------------------------

constexpr std::int64_t kEouEncoderWidth = 512;

struct EouOptions {
  StreamingChunkSize chunkSize = StreamingChunkSize::ms160;
  bool withNewCacheLastTime = true;
  bool withEncodedOutput = true;
  // Time steps of the prediction network's "decoder" output; only the last
  // one holds its answer.
  std::int64_t decoderSteps = 1;
  bool withDecoderOutput = true;
  bool withHOut = true;
  bool withCOut = true;
  bool withTokenId = true;
  // The encoder does about the real encoder's work per chunk: a 512 × 512
  // product over the whole channel cache (17 layers of 70 frames), for
  // benchmarks.
  bool realisticEncoder = false;
};

// streaming_encoder, decoder and joint_decision bundles and vocab.json.
void writeEouBundle(const std::filesystem::path& folder, const EouOptions& options = {});
void writeEouDecoder(const std::filesystem::path& bundle, const EouOptions& options = {});
void writeEouJoint(const std::filesystem::path& bundle, const EouOptions& options = {});
// An encoder output [1, 512, T] whose frame t wants wanted[t]; with `repeat`
// the joint network emits it at every symbol step.
mlrt::MultiArrayPtr eouEncoderFrames(const std::vector<std::int32_t>& wanted, bool repeat = false);

// --- Nemotron models -------------------------------------------------------------

struct NemotronOptions {
  std::int64_t chunkMelFrames = 112;
  std::int64_t chunkMs = 1120;
  std::int64_t preEncodeCache = 9;
  std::int64_t totalMelFrames = 121;
  bool withMetadata = true;
  std::vector<std::int64_t> cacheChannelShape{1, 24, 70, 1024};
  std::vector<std::int64_t> cacheTimeShape{1, 24, 1024, 8};
  std::int64_t encoderDim = 1024;
  // The joint network never picks the blank.
  bool alwaysEmit = false;
  // The encoder gives no frames at all.
  bool zeroEncoderFrames = false;
  // The encoder does work of the real encoder's order per chunk: a
  // width × width product over the whole channel cache, for benchmarks.
  bool realisticEncoder = false;
};
// The 560 ms geometry.
NemotronOptions nemotron560();

// metadata.json (when asked for), preprocessor, encoder/encoder_int8,
// decoder and joint bundles and tokenizer.json.
void writeNemotronBundle(const std::filesystem::path& folder, const NemotronOptions& options = {});

// --- voice activity --------------------------------------------------------------

struct VadOptions {
  // The probability output's name; the real one is "vad_output".
  std::string probabilityOutput = "vad_output";
  // Values of "new_hidden_state" (a shorter output takes its first values).
  std::int64_t hiddenOutputSize = 128;
  // The probability as an int32 array.
  bool probabilityAsInt32 = false;
};
// A unified voice-activity bundle: probability min(1, 4 · rms) of the 4096
// chunk samples, new hidden state = hidden + 1, new cell state = cell + the
// mean of the 64 context samples.
void writeVadBundle(const std::filesystem::path& bundle, const VadOptions& options = {});
// The probability the bundle gives for a 4096-sample chunk.
float vadProbability(std::span<const float> chunk);

}  // namespace vocalith::streamingfixture
