/*
 * Transcribes audio in one pass from samples or a mel matrix to text. The encoder turns the mel
 * frames into features, which replace the embeddings of the pad tokens in a chat-style prompt; the
 * decoder then reads the whole prompt and adds one token at a time, and the ids become text. One
 * mutex guards the models and the mel extractor and is held for a whole transcription, so
 * transcriptions on one manager run one after another. Models must be set by loadModels or
 * setModels first. The decoder cache is created anew for each transcription.
 */
#include "vocalith/recognizers/Qwen3AsrManager.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>

#include "asr/TokenRange.hpp"
#include "mlrt/Float16.hpp"
#include "mlrt/Model.hpp"
#include "recognizers/ByteLevelText.hpp"
#include "recognizers/PieceText.hpp"
#include "recognizers/Qwen3Log.hpp"
#include "vocalith/asr/ASRError.hpp"
#include "vocalith/recognizers/Qwen3AsrError.hpp"
#include "vocalith/runtime/ModelRuntimeSupport.hpp"

namespace vocalith {
namespace {

using Clock = std::chrono::steady_clock;
using Config = Qwen3AsrConfig;
using mlrt::DataType;
using mlrt::FeatureValue;
using recognizers::logf;
using recognizers::secondsSince;
using unilog::Level;

constexpr std::int64_t kHidden = Config::hiddenSize;
constexpr std::int64_t kFeature = Config::encoderOutputSize;
constexpr std::int64_t kHead = Config::headDim;
// Mask value for a position the decoder must not attend to; 0 marks a visible one.
constexpr float kMasked = -1e9f;

const unilog::Logger& logger() {
  static const unilog::Logger instance = recognizers::qwen3Logger("Qwen3AsrManager");
  return instance;
}

// The audio features of the mel matrix, feature after feature (1024 floats each).
std::vector<float> encodeAudio(const mlrt::Model& encoder, const Qwen3AsrManager::MelSpectrogram& mel) {
  std::vector<float> features;
  if (mel.empty() || mel.front().empty()) return features;
  const auto frames = static_cast<std::int64_t>(mel.front().size());
  constexpr std::int64_t window = Config::encoderWindowFrames;
  // Each pass encodes one window; the last may cover fewer than `window` real frames, and n is
  // that real number.
  for (std::int64_t first = 0; first < frames; first += window) {
    const std::int64_t n = std::min(window, frames - first);
    const mlrt::MultiArrayPtr input = makeMLMultiArray({1, Config::numMelBins, window}, DataType::float32);
    float* values = input->dataAs<float>();
    // The input always has the full window width, so what the frames of a short last window or a
    // short row don't fill must read as zero.
    std::fill_n(values, Config::numMelBins * window, 0.0f);
    for (std::int64_t b = 0; b < Config::numMelBins; ++b) {
      const std::vector<float>& row = mel[static_cast<std::size_t>(b)];
      const auto available = std::clamp<std::int64_t>(static_cast<std::int64_t>(row.size()) - first, 0, n);
      std::copy_n(row.begin() + first, available, values + b * window);
    }
    const auto output = encoder.prediction(mlrt::DictionaryFeatureProvider({{"mel_input", FeatureValue(input)}}));
    const mlrt::MultiArrayPtr audio = output->multiArray("audio_features");
    if (!audio) throw Qwen3AsrError::encoderFailed("No audio_features output");
    // Rounds up, so a partly filled group of frames still yields a feature. If the factor were 8,
    // 100 frames would give (100 + 7) / 8 = 13 features. Features beyond this count come from
    // padding and are dropped.
    const std::int64_t count = (n + Config::encoderDownsampleFactor - 1) / Config::encoderDownsampleFactor;
    // Checked before the copies below, which would otherwise read past the end of the output.
    if (audio->count() < count * kFeature) {
      throw Qwen3AsrError::encoderFailed("audio_features holds " + std::to_string(audio->count()) +
                                         " values, fewer than the " + std::to_string(count) + " features of " +
                                         std::to_string(kFeature) + " a window of " + std::to_string(n) +
                                         " frames needs");
    }
    const std::size_t offset = features.size();
    features.resize(offset + static_cast<std::size_t>(count * kFeature));
    // Direct copying is valid only for float32 values that lie without gaps; any other type or
    // layout goes through a converted copy.
    if (audio->dataType() == DataType::float32 && audio->isContiguous()) {
      std::copy_n(audio->dataAs<float>(), count * kFeature, features.begin() + static_cast<std::ptrdiff_t>(offset));
    } else {
      const std::vector<float> all = audio->toFloats();
      std::copy_n(all.begin(), count * kFeature, features.begin() + static_cast<std::ptrdiff_t>(offset));
    }
  }
  return features;
}

// The index of the largest of the first vocabSize values in the storage of
// the logits (the lowest index among equal maxima; a NaN never wins).
std::int64_t nextToken(const mlrt::FeatureProvider& output) {
  const mlrt::MultiArrayPtr logits = output.multiArray("logits");
  if (!logits) throw Qwen3AsrError::decoderFailed("Missing logits from stateful decoder");
  // Both the prefill and the single steps are read this way, so the decoder has to put the scores
  // for the next token at the start of the storage. The minimum keeps the scan inside a shorter
  // output.
  const std::int64_t count = std::min<std::int64_t>(logits->storageSpan(), Config::vocabSize);
  if (count <= 0) throw Qwen3AsrError::decoderFailed("Empty logits from stateful decoder");
  std::vector<float> converted;
  const float* scores = nullptr;
  // Float32 scores are read in place, which is valid while `logits` is alive. Float16 converts
  // just the values that are scanned; other types convert the whole array first.
  if (logits->dataType() == DataType::float32) {
    scores = logits->dataAs<float>();
  } else if (logits->dataType() == DataType::float16) {
    converted.resize(static_cast<std::size_t>(count));
    mlrt::halfToFloat(logits->dataAs<std::uint16_t>(), converted.data(), converted.size());
    scores = converted.data();
  } else {
    const std::vector<float> all = logits->toFloats();
    converted.assign(all.begin(), all.begin() + count);
    scores = converted.data();
  }
  std::int64_t best = 0;
  // Starting from minus infinity with a strict comparison gives the tie and NaN rules above; if no
  // score is greater, the answer is id 0.
  float bestValue = -std::numeric_limits<float>::infinity();
  for (std::int64_t i = 0; i < count; ++i) {
    if (scores[i] > bestValue) {
      bestValue = scores[i];
      best = i;
    }
  }
  return best;
}

// The ids of the text (after the marker) below the special tokens are the
// vocabulary's: one past its end means a decoder and a vocabulary that do not
// belong together, whose text would silently lose words.
void checkTextTokens(const std::vector<std::int64_t>& ids, const AsrVocabulary& vocabulary) {
  // Ids from here upward are left out of the check because they are special tokens and not
  // expected among the vocabulary's pieces.
  constexpr std::int64_t kFirstSpecial = Config::eosTokenIds[1];  // "<|endoftext|>", the first added token
  auto begin = ids.begin();
  // The same marker rule as in detokenize, so the ids checked are those that become text. Change
  // both together.
  if (const auto marker = std::find(ids.begin(), ids.end(), Config::asrTextTokenId); marker != ids.end()) {
    begin = marker + 1;
  }
  std::vector<std::int64_t> text;
  for (auto it = begin; it != ids.end(); ++it) {
    if (*it < kFirstSpecial) text.push_back(*it);
  }
  // Rethrown as this recognizer's own error type, so a caller of transcribe sees a decoder failure
  // here and not an ASRError.
  try {
    detail::checkTokenIds(text, vocabulary, "Stateful decoder output logits");
  } catch (const ASRError& e) {
    throw Qwen3AsrError::decoderFailed(e.message());
  }
}

// Copies as many values as the shape holds, so `values` must point to at least that many; the
// source may be freed afterwards.
mlrt::MultiArrayPtr floatArray(const mlrt::Shape& shape, const float* values) {
  mlrt::MultiArrayPtr array = makeMLMultiArray(shape, DataType::float32);
  std::copy_n(values, array->count(), array->dataAs<float>());
  return array;
}

// Greedy decoding in two phases: the prefill feeds the whole prompt and yields the first token,
// then each step feeds back the newest token alone. `embeddings` must hold promptLength rows of
// kHidden floats. The result never includes an end token and holds at most `limit` ids.
std::vector<std::int64_t> generate(const Qwen3AsrModels& models, const Qwen3RoPE& rope,
                                   const std::vector<float>& embeddings, std::int64_t promptLength,
                                   std::int64_t maxNewTokens) {
  const mlrt::Model& decoder = *models.decoderStateful;
  // A new cache for every transcription.
  const std::shared_ptr<mlrt::ModelState> state = decoder.makeState();
  const std::int64_t T = promptLength;
  if (T < 1) throw Qwen3AsrError::generationFailed("Empty prompt");
  // Prompt and output share the cache, so the output gets what the prompt leaves, or maxNewTokens
  // if that is less. If the cache held 512 positions, a prompt of 500 would leave room for 12
  // tokens even when 100 are asked for.
  const std::int64_t limit = std::min(Config::maxCacheLength - T, maxNewTokens);
  if (limit < 1) {
    throw Qwen3AsrError::generationFailed("Prompt length " + std::to_string(T) + " exceeds cache capacity " +
                                          std::to_string(Config::maxCacheLength));
  }

  const auto prefillStart = Clock::now();
  const auto [cosTable, sinTable] = rope.tables(0, T);
  const mlrt::MultiArrayPtr mask = makeMLMultiArray({1, 1, T, T}, DataType::float32);
  float* m = mask->dataAs<float>();
  // Causal mask: token i sees itself and the tokens before it. For T = 3, row 0 is {0, -1e9, -1e9}
  // and row 2 is all zeros.
  for (std::int64_t i = 0; i < T; ++i)
    for (std::int64_t j = 0; j < T; ++j) m[i * T + j] = j > i ? kMasked : 0.0f;
  const auto prefill = decoder.prediction(
      mlrt::DictionaryFeatureProvider({{"hidden_states", FeatureValue(floatArray({1, T, kHidden}, embeddings.data()))},
                                       {"position_cos", FeatureValue(floatArray({1, T, kHead}, cosTable.data()))},
                                       {"position_sin", FeatureValue(floatArray({1, T, kHead}, sinTable.data()))},
                                       {"attention_mask", FeatureValue(mask)}}),
      *state);
  std::vector<std::int64_t> ids;
  const std::int64_t first = nextToken(*prefill);
  if (!Config::isEndOfSequence(first)) ids.push_back(first);
  logf(logger(), Level::Debug, "Prefill: %.3fs for %ld tokens", secondsSince(prefillStart), static_cast<long>(T));
  // An end token right after the prompt means there is nothing to say; returning here also ensures
  // that ids.back() below has an element.
  if (ids.empty()) return ids;

  const auto decodeStart = Clock::now();
  // These three arrays are reused and overwritten in every step. The mask cannot be, because it
  // grows with the position.
  const mlrt::MultiArrayPtr hidden = makeMLMultiArray({1, 1, kHidden}, DataType::float32);
  const mlrt::MultiArrayPtr cos = makeMLMultiArray({1, 1, kHead}, DataType::float32);
  const mlrt::MultiArrayPtr sin = makeMLMultiArray({1, 1, kHead}, DataType::float32);
  // The prompt took positions 0 to T - 1, so the first generated token stands at T.
  std::int64_t position = T;
  // The token from the prefill already counts, so a limit of 1 runs no step at all.
  while (static_cast<std::int64_t>(ids.size()) < limit) {
    models.embeddingWeights->embedding(ids.back(), hidden->dataAs<float>());
    rope.fill(position, cos->dataAs<float>(), sin->dataAs<float>());
    // The new token may look at all cached positions and at itself, hence position + 1 zeros.
    // After a prompt of 100 tokens the first step has position 100 and a mask of length 101.
    const mlrt::MultiArrayPtr stepMask = makeMLMultiArray({1, 1, 1, position + 1}, DataType::float32);
    std::fill_n(stepMask->dataAs<float>(), position + 1, 0.0f);
    ++position;
    // Only the newest token is passed in; the earlier ones are known to the decoder through
    // `state`, which must therefore be the object the prefill used.
    const auto output =
        decoder.prediction(mlrt::DictionaryFeatureProvider({{"hidden_states", FeatureValue(hidden)},
                                                            {"position_cos", FeatureValue(cos)},
                                                            {"position_sin", FeatureValue(sin)},
                                                            {"attention_mask", FeatureValue(stepMask)}}),
                           *state);
    const std::int64_t token = nextToken(*output);
    if (Config::isEndOfSequence(token)) break;
    ids.push_back(token);
  }
  const double seconds = secondsSince(decodeStart);
  const auto decoded = static_cast<long>(ids.size());
  logf(logger(), Level::Debug, "Decode: %.3fs for %ld tokens (%.1fms/tok)", seconds, decoded,
       decoded > 0 ? seconds * 1000.0 / static_cast<double>(decoded) : 0.0);
  return ids;
}

}  // namespace

Qwen3AsrManager::Qwen3AsrManager() = default;

// The new set replaces the old one only after it has loaded completely; if loading throws, the
// previous models stay in use.
void Qwen3AsrManager::loadModels(const std::filesystem::path& directory, mlrt::ComputeUnits computeUnits) {
  // Loading takes long: transcriptions with the previous models may run meanwhile.
  Qwen3AsrModels loaded = Qwen3AsrModels::load(directory, computeUnits);
  const std::lock_guard lock(mutex_);
  models_ = std::move(loaded);
  logf(logger(), Level::Info, "Qwen3-ASR models (2-model pipeline) loaded successfully");
}

// Returns a copy, empty before the first load. The call waits while a transcription runs, because
// that holds the same mutex.
std::optional<Qwen3AsrModels> Qwen3AsrManager::models() {
  const std::lock_guard lock(mutex_);
  return models_;
}

// Waits for a running transcription to end, so the models are never exchanged in the middle of
// one.
void Qwen3AsrManager::setModels(Qwen3AsrModels models) {
  const std::lock_guard lock(mutex_);
  models_ = std::move(models);
}

std::string Qwen3AsrManager::transcribe(std::span<const float> audioSamples, std::optional<std::string_view> language,
                                        std::int64_t maxNewTokens) {
  // Taken before the mel computation, so the shared extractor is covered as well as the models.
  const std::lock_guard lock(mutex_);
  const MelSpectrogram mel = melExtractor_.compute(audioSamples);
  if (mel.empty()) throw Qwen3AsrError::generationFailed("Audio too short to extract mel spectrogram");
  return transcribeLocked(mel, language, maxNewTokens);
}

// Goes by way of the English name, which languageFrom resolves back to the same language. No lock
// is taken here because the overload it calls takes it.
std::string Qwen3AsrManager::transcribe(std::span<const float> audioSamples, Qwen3AsrConfig::Language language,
                                        std::int64_t maxNewTokens) {
  return transcribe(audioSamples, std::optional<std::string_view>(Qwen3AsrConfig::englishName(language)), maxNewTokens);
}

// For callers that computed the mel matrix themselves: rows are mel bins and columns are frames.
// The row count is checked in transcribeLocked.
std::string Qwen3AsrManager::transcribe(const MelSpectrogram& melSpectrogram, std::optional<std::string_view> language,
                                        std::int64_t maxNewTokens) {
  const std::lock_guard lock(mutex_);
  return transcribeLocked(melSpectrogram, language, maxNewTokens);
}

// The common path of the public overloads; the caller must hold mutex_, since models_ is used by
// reference until the end.
std::string Qwen3AsrManager::transcribeLocked(const MelSpectrogram& mel, std::optional<std::string_view> language,
                                              std::int64_t maxNewTokens) {
  if (!models_) throw Qwen3AsrError::generationFailed("Models not loaded");
  const Qwen3AsrModels& models = *models_;
  const auto start = Clock::now();
  std::optional<Config::Language> parsed;
  // An unknown language does not fail the call: it is logged and `parsed` stays empty, so the
  // prompt carries no hint, just as when no language was given.
  if (language) {
    parsed = Config::languageFrom(*language);
    if (!parsed) {
      // A string_view need not end in a null character, which %s requires, so the text is copied
      // for the log.
      const std::string text(*language);
      logf(logger(), Level::Error, "Unknown language '%s', using automatic detection", text.c_str());
    }
  }
  // encodeAudio indexes numMelBins rows, so fewer would read outside the matrix. Extra rows are
  // ignored. An empty matrix passes because encodeAudio returns before touching any row.
  if (!mel.empty() && !mel.front().empty() && static_cast<std::int64_t>(mel.size()) < Config::numMelBins) {
    throw Qwen3AsrError::generationFailed("Mel spectrogram has " + std::to_string(mel.size()) +
                                          " rows; the audio encoder needs " + std::to_string(Config::numMelBins));
  }

  const std::vector<float> features = encodeAudio(*models.audioEncoder, mel);
  const double audioSeconds = secondsSince(start);
  // Divides without remainder, as encodeAudio appends whole features of kFeature floats.
  const auto featureCount = static_cast<std::int64_t>(features.size()) / kFeature;
  // Built from the number of features really produced, so the prompt has exactly one pad token for
  // each of them.
  const std::vector<std::int32_t> prompt = buildPrompt(featureCount, parsed);

  const auto embedStart = Clock::now();
  std::vector<float> embeddings = models.embeddingWeights->embed(prompt);
  std::int64_t next = 0;
  // Overwrites the embedding of the n-th pad token with the n-th audio feature; all other rows
  // keep their text embedding. Without a language the first pad is at index 9 (3 + 6 ids precede
  // it), with the eight-id English hint at 17.
  for (std::size_t i = 0; i < prompt.size() && next < featureCount; ++i) {
    if (prompt[i] != Config::audioPadTokenId) continue;
    std::copy_n(features.begin() + next * kFeature, kFeature,
                embeddings.begin() + static_cast<std::ptrdiff_t>(i) * kHidden);
    ++next;
  }
  const double embedSeconds = secondsSince(embedStart);

  const auto generateStart = Clock::now();
  const auto promptLength = static_cast<std::int64_t>(prompt.size());
  const std::vector<std::int64_t> ids = generate(models, rope_, embeddings, promptLength, maxNewTokens);
  const double generateSeconds = secondsSince(generateStart);

  // Has to come before detokenize, which silently leaves out ids that the vocabulary lacks.
  checkTextTokens(ids, models.vocabulary);
  std::string text = detokenize(ids, models.vocabulary);
  logf(logger(), Level::Debug, "Timing: audio=%.2fs embed=%.2fs gen=%.2fs total=%.2fs prompt=%ld decoded=%ld",
       audioSeconds, embedSeconds, generateSeconds, secondsSince(start), static_cast<long>(promptLength),
       static_cast<long>(ids.size()));
  return text;
}

// Full windows give a fixed number each and the rest is rounded up, as in encodeAudio. If the
// factor were 8, a rest of 9 frames would add (9 + 7) / 8 = 2. The two agree only while
// encoderTokensPerWindow equals the rounded-up quotient of window and factor.
std::int64_t Qwen3AsrManager::audioFeatureCount(std::int64_t frames) {
  if (frames <= 0) return 0;
  const std::int64_t rest = frames % Config::encoderWindowFrames;
  return Config::encoderTokensPerWindow * (frames / Config::encoderWindowFrames) +
         (rest + Config::encoderDownsampleFactor - 1) / Config::encoderDownsampleFactor;
}

// Lays out a system turn that holds just the language hint, if any, a user turn with the audio
// pads between their start and end tokens, and an opened assistant turn that the decoder
// continues. Without a hint that makes 15 ids plus one per feature.
std::vector<std::int32_t> Qwen3AsrManager::buildPrompt(std::int64_t audioFeatures,
                                                       std::optional<Qwen3AsrConfig::Language> language) {
  std::vector<std::int32_t> prompt = {Config::imStartTokenId, Config::systemTokenId, Config::newlineTokenId};
  if (language) {
    const auto hint = Config::languageHint(*language);
    prompt.insert(prompt.end(), hint.begin(), hint.end());
  }
  prompt.insert(prompt.end(), {Config::imEndTokenId, Config::newlineTokenId, Config::imStartTokenId,
                               Config::userTokenId, Config::newlineTokenId, Config::audioStartTokenId});
  // The clamp matters because a negative count cast to size_t would ask for an enormous insertion.
  prompt.insert(prompt.end(), static_cast<std::size_t>(std::max<std::int64_t>(audioFeatures, 0)),
                static_cast<std::int32_t>(Config::audioPadTokenId));
  prompt.insert(prompt.end(), {Config::audioEndTokenId, Config::imEndTokenId, Config::newlineTokenId,
                               Config::imStartTokenId, Config::assistantTokenId, Config::newlineTokenId});
  return prompt;
}

std::string Qwen3AsrManager::detokenize(const std::vector<std::int64_t>& ids, const AsrVocabulary& vocabulary) {
  auto begin = ids.begin();
  // Whatever the model wrote up to and including the marker is not part of the transcript; without
  // a marker all ids count as text.
  if (const auto marker = std::find(ids.begin(), ids.end(), Config::asrTextTokenId); marker != ids.end()) {
    begin = marker + 1;
  }
  // The smallest int64 serves as a skip id that no token has, so joinPieces leaves out only ids
  // missing from the vocabulary.
  const std::string joined = recognizers::joinPieces(std::vector<std::int64_t>(begin, ids.end()), vocabulary,
                                                     std::numeric_limits<std::int64_t>::min());
  // The pieces are joined before the bytes are decoded because one UTF-8 character can be spread
  // over several pieces; decoding piece by piece would break it.
  return recognizers::trimWhitespaceAndNewlines(recognizers::decodeUtf8Replacing(recognizers::byteLevelBytes(joined)));
}

const std::array<char32_t, 256>& Qwen3AsrManager::byteSymbols() { return recognizers::byteLevelSymbols(); }

}  // namespace vocalith
