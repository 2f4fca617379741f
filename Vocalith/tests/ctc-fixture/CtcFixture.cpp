/*
 * Builds a small artificial CTC model set and matching audio, so that the recognised tokens are
 * known in advance. Each token in Options::toneTokens is tied to a sine tone by its position in
 * that list: speak plays the tone, the first bundle measures tone amplitudes per frame, and the
 * second turns them into class scores. A BPE model trained on the built-in corpus supplies the
 * token ids, the tokenizer files and the number of classes. The same toneTokens order must be used
 * for writing the models and for speaking, or tones decode to the wrong tokens.
 */
#include "CtcFixture.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <numbers>
#include <stdexcept>

#include "FixtureWav.hpp"
#include "mlrt/BundleWriter.hpp"

namespace fs = std::filesystem;

namespace vocalith::ctcfixture {
namespace {

using mlrt::BundleWriter;
using mlrt::ScalarType;
using mlrt::Tensor;
using mlrt::Var;

const std::string kMarker = "\u2581";
constexpr std::int64_t kPaddedSamples = kWindowFrames * kFrameSamples;  // 240,640: whole frames
// A tone of amplitude a gives its token a logit of 50a - 12. At 0.34 that is 5.0, level with the
// blank, and in silence it is -12, so the blank wins.
constexpr float kGain = 50.0f;                                          // logit per unit of tone amplitude
constexpr float kToneBias = -12.0f;                                     // a tone token's logit without its tone
constexpr float kBlankLogit = 5.0f;                                     // beaten by a tone above 0.34
constexpr float kOtherLogit = -12.0f;                                   // classes no tone reaches

// With 1,280-sample frames at 16 kHz, a frame lasts 0.08 s, so 400 Hz completes 32 cycles and each
// further tone 16 more. Whole cycles keep the tones orthogonal within a frame: one tone does not
// leak into another's measurement. Changing the spacing or the frame length can break this.
double toneFrequency(int tone) { return 400.0 + 200.0 * tone; }

// The symbols of a word for BPE: the marker, then its characters (ASCII).
std::vector<std::string> wordSymbols(const std::string& word) {
  std::vector<std::string> symbols{kMarker};
  for (char c : word) symbols.emplace_back(1, c);
  return symbols;
}

// Makes one pass from left to right and joins pairs that do not overlap: merging (a, a) in a a a
// gives aa a. A joined symbol is not looked at again in the same pass.
void applyMerge(std::vector<std::string>& symbols, const std::pair<std::string, std::string>& merge) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    if (i + 1 < symbols.size() && symbols[i] == merge.first && symbols[i + 1] == merge.second) {
      out.push_back(merge.first + merge.second);
      ++i;
    } else {
      out.push_back(symbols[i]);
    }
  }
  symbols = std::move(out);
}

// Rows 0 to kTones - 1 hold the cosines and the next kTones rows the sines; the reshape to pairs
// in writeMelSpectrogram relies on this order. The 2/N scale makes a full frame of a tone with
// amplitude A project to A, since the squared sine sums to N/2 over whole cycles.
Tensor toneBasis() {
  std::vector<float> basis(static_cast<std::size_t>(2 * kTones * kFrameSamples));
  for (int k = 0; k < kTones; ++k) {
    const double w = 2 * std::numbers::pi * toneFrequency(k) / kSampleRate;
    for (std::int64_t n = 0; n < kFrameSamples; ++n) {
      const double scale = 2.0 / static_cast<double>(kFrameSamples);
      basis[static_cast<std::size_t>(k * kFrameSamples + n)] = static_cast<float>(scale * std::cos(w * double(n)));
      basis[static_cast<std::size_t>((kTones + k) * kFrameSamples + n)] =
          static_cast<float>(scale * std::sin(w * double(n)));
    }
  }
  return Tensor::floats(std::move(basis), {2 * kTones, kFrameSamples});
}

// audio → each tone's amplitude per encoder frame [1, tones, 188], and the
// number of frames that hold real audio.
void writeMelSpectrogram(const fs::path& bundle, const Options& options) {
  BundleWriter w;
  const mlrt::Shape audioShape = options.audioRank == 2 ? mlrt::Shape{1, kWindowSamples} : mlrt::Shape{kWindowSamples};
  Var audio = w.input("audio", options.halfPrecisionAudio ? ScalarType::fp16 : ScalarType::fp32, audioShape);
  auto length = w.input("audio_length", ScalarType::int32, {1});
  // Casting right after the input lets the rest of the graph work in fp32 whichever input type was
  // chosen.
  if (options.halfPrecisionAudio) audio = w.op("cast", {{"x", audio}, {"dtype", "fp32"}}, "audio_fp32");
  if (options.audioRank != 2) {
    audio = w.op("reshape", {{"x", audio}, {"shape", {1, static_cast<int>(kWindowSamples)}}}, "audio_row");
  }
  // The pad list has a start and an end amount for each axis, so only the end of the sample axis
  // grows. Frame 0 must still begin at sample 0, because speak places tones on frame boundaries.
  auto padded =
      w.op("pad", {{"x", audio}, {"pad", {0, 0, 0, static_cast<int>(kPaddedSamples - kWindowSamples)}}}, "padded");
  auto frames =
      w.op("reshape", {{"x", padded}, {"shape", {static_cast<int>(kWindowFrames), static_cast<int>(kFrameSamples)}}},
           "frames");
  auto basis = w.constant("tone_basis", toneBasis());
  // Multiplies each frame by every basis row, giving one cosine and one sine projection per tone
  // and frame.
  auto projections = w.op("linear", {{"x", frames}, {"weight", basis}}, "projections");
  auto squares = w.op("square", {{"x", projections}}, "squares");
  // Splits the 2 * kTones projections so that axis 1 selects cosine or sine. Summing the squares
  // over that axis and taking the root gives the amplitude whatever the phase of the tone.
  auto pairs = w.op("reshape", {{"x", squares}, {"shape", {static_cast<int>(kWindowFrames), 2, kTones}}}, "pairs");
  auto power = w.op("reduce_sum", {{"x", pairs}, {"axes", {1}}}, "power");
  auto amplitude = w.op("sqrt", {{"x", power}}, "amplitude");
  auto channels = w.op("transpose", {{"x", amplitude}, {"perm", {1, 0}}}, "channels");
  w.output(w.op("expand_dims", {{"x", channels}, {"axes", {0}}}, "melspectrogram_features"));
  // Adding one frame less a sample before the division rounds up, so a partly filled frame counts.
  // With 1,280-sample frames, 1,280 samples give 1 frame and 1,281 give 2.
  auto rounded = w.op("add", {{"x", length}, {"y", static_cast<int>(kFrameSamples - 1)}}, "length_rounded");
  w.output(w.op("floor_div", {{"x", rounded}, {"y", static_cast<int>(kFrameSamples)}}, "mel_length"));
  w.describe("audio", "16 kHz mono samples of one window");
  w.describe("audio_length", "samples of real audio");
  w.write(bundle);
}

// Tone amplitudes → per-frame CTC logits over the vocabulary and the blank.
void writeEncoder(const fs::path& bundle, const Options& options, std::int64_t classes) {
  BundleWriter w;
  w.setInlineLimit(64);
  auto features = w.input("melspectrogram_features", ScalarType::fp32, {1, kTones, kWindowFrames});
  w.input("mel_length", ScalarType::int32, {1});
  std::vector<float> weight(static_cast<std::size_t>(classes * kTones), 0.0f);
  // Classes without a tone keep zero weights and this bias, so their score stays constant and
  // below the blank's in each frame.
  std::vector<float> bias(static_cast<std::size_t>(classes), kOtherLogit);
  // The blank is the last class, just after the vocabulary. Its score does not depend on the
  // audio, so it wins wherever no tone is loud enough.
  bias[static_cast<std::size_t>(classes - 1)] = kBlankLogit;
  // Token toneTokens[k] listens to tone k alone. If toneTokens[2] is 37, row 37 gets a weight of
  // 50 in column 2 and a bias of -12. Ids index the rows directly, so they must lie within the
  // vocabulary. Entries beyond kTones are ignored.
  for (std::size_t k = 0; k < options.toneTokens.size() && k < static_cast<std::size_t>(kTones); ++k) {
    const auto row = static_cast<std::size_t>(options.toneTokens[k]);
    weight[row * kTones + k] = kGain;
    bias[row] = kToneBias;
  }
  // The linear layer works on the last axis, so the tones have to move there: [1, tones, frames]
  // becomes [1, frames, tones].
  auto timeMajor = w.op("transpose", {{"x", features}, {"perm", {0, 2, 1}}}, "time_major");
  auto wt = w.constant("ctc_weight", Tensor::floats(std::move(weight), {classes, kTones}));
  auto bt = w.constant("ctc_bias", Tensor::floats(std::move(bias), {classes}));
  Var logits = w.op("linear", {{"x", timeMajor}, {"weight", wt}, {"bias", bt}}, "logits");
  if (options.declareInput1) {
    // The real encoder's extra input, a scale of 1: a missing or different value shows.
    auto scale = w.input("input_1", ScalarType::fp16, {1, 1, 1, 1});
    auto scale32 = w.op("cast", {{"x", scale}, {"dtype", "fp32"}}, "scale_fp32");
    // Three axes of size one let the scale broadcast over the [1, frames, classes] logits.
    auto scale3 = w.op("reshape", {{"x", scale32}, {"shape", {1, 1, 1}}}, "scale");
    logits = w.op("mul", {{"x", logits}, {"y", scale3}}, "scaled_logits");
  }
  const std::string name = options.rawOutput ? "ctc_head_raw_output" : "ctc_head_output";
  // Softmax has to run here, while the classes are still the last axis; the rank-4 layout below
  // moves them.
  Var out = options.rawOutput ? logits : w.op("softmax", {{"x", logits}, {"axis", -1}}, "probabilities");
  if (options.outputRank == 4) {
    // Rank 4 means [1, classes, 1, frames]: classes and frames swap places, then an axis of size
    // one goes between them.
    auto classMajor = w.op("transpose", {{"x", out}, {"perm", {0, 2, 1}}}, "class_major");
    w.output(w.op("expand_dims", {{"x", classMajor}, {"axes", {2}}}, name));
  } else {
    // The identity op changes no values and only gives the result its output name, which is the
    // same for both ranks.
    w.output(w.op("identity", {{"x", out}}, name));
  }
  w.write(bundle);
}

}  // namespace

// Replays the merges in the order they were learned, which for a training word reproduces the
// split that training ended with. A character outside the training alphabet stays a symbol of its
// own and gets id 0.
std::vector<std::int64_t> BpeModel::encodeWord(const std::string& word) const {
  std::vector<std::string> symbols = wordSymbols(word);
  for (const auto& merge : merges) applyMerge(symbols, merge);
  std::vector<std::int64_t> ids;
  for (const std::string& s : symbols) ids.push_back(id(s));
  return ids;
}

// Returns 0 for an unknown token, which is also the position of the <unk> entry, so callers cannot
// tell the two apart.
std::int64_t BpeModel::id(const std::string& token) const {
  const auto it = std::find(tokens.begin(), tokens.end(), token);
  return it == tokens.end() ? 0 : static_cast<std::int64_t>(it - tokens.begin());
}

// Ids follow insertion order: <unk>, the marker, the sorted alphabet, the learned merges and then
// reserved fillers. The result depends only on the arguments, so ids are the same from run to run.
// The requested size is a minimum, because the alphabet is added in full even if it exceeds it.
BpeModel trainBpe(const std::vector<std::string>& words, std::size_t vocabularySize, int minPairCount) {
  BpeModel model;
  model.tokens = {"<unk>", kMarker};
  std::vector<std::vector<std::string>> segmented;
  std::vector<char> alphabet;
  for (const std::string& word : words) {
    segmented.push_back(wordSymbols(word));
    alphabet.insert(alphabet.end(), word.begin(), word.end());
  }
  // Sorting comes first because unique removes only neighbouring duplicates. It also fixes the ids
  // of the single characters.
  std::sort(alphabet.begin(), alphabet.end());
  alphabet.erase(std::unique(alphabet.begin(), alphabet.end()), alphabet.end());
  for (char c : alphabet) model.tokens.emplace_back(1, c);

  while (model.tokens.size() < vocabularySize) {
    // The map visits pairs in sorted order and only a strictly higher count replaces the best, so
    // a tie goes to the smallest pair. An unordered container could make ties, and with them the
    // ids, vary.
    std::map<std::pair<std::string, std::string>, int> counts;
    for (const auto& symbols : segmented) {
      for (std::size_t i = 0; i + 1 < symbols.size(); ++i) ++counts[{symbols[i], symbols[i + 1]}];
    }
    const std::pair<std::string, std::string>* best = nullptr;
    int bestCount = 0;
    for (const auto& [pair, count] : counts) {
      if (count > bestCount) {
        best = &pair;
        bestCount = count;
      }
    }
    // Also ends training when every word has shrunk to a single symbol and no pairs are left to
    // count.
    if (!best || bestCount < minPairCount) break;
    const auto merge = *best;
    model.merges.push_back(merge);
    model.tokens.push_back(merge.first + merge.second);
    // The words are rewritten before the next count, so later merges can build on earlier ones.
    for (auto& symbols : segmented) applyMerge(symbols, merge);
  }
  // Fills the vocabulary to the requested size when merging stopped early, which keeps the class
  // count predictable.
  for (std::size_t n = 0; model.tokens.size() < vocabularySize; ++n) {
    model.tokens.push_back("<reserved_" + std::to_string(n) + ">");
  }
  return model;
}

const std::vector<std::string>& corpus() {
  // Built once and returned by reference. Words listed twice, such as window, count twice in the
  // pair statistics, so editing the list can change the merges and shift token ids.
  static const std::vector<std::string> words = {
      "the",       "quick",       "brown",      "fox",       "jumps",      "over",       "lazy",       "dog",
      "hello",     "world",       "gradient",   "descent",   "gradients",  "graduate",   "ingredient", "tensor",
      "tensors",   "kubernetes",  "cluster",    "clusters",  "container",  "containers", "training",   "trained",
      "train",     "model",       "models",     "modelling", "learning",   "learned",    "machine",    "machines",
      "network",   "networks",    "neural",     "layer",     "layers",     "weight",     "weights",    "optimizer",
      "optimize",  "optimal",     "batch",      "batches",   "matching",   "match",      "matrix",     "matrices",
      "vector",    "vectors",     "token",      "tokens",    "tokenizer",  "speech",     "speaker",    "speaking",
      "recognize", "recognition", "spectrum",   "spectral",  "signal",     "signals",    "sample",     "samples",
      "sampling",  "frame",       "frames",     "window",    "windows",    "vocabulary", "boost",      "boosting",
      "keyword",   "keywords",    "spotting",   "spotter",   "rescoring",  "rescore",    "score",      "scores",
      "beam",      "search",      "searching",  "language",  "languages",  "bigram",     "unigram",    "decoder",
      "decoding",  "encoder",     "encoding",   "streaming", "stream",     "window",     "latency",    "accuracy",
      "accurate",  "pipeline",    "pipelines",  "deploy",    "deployment", "server",     "servers",    "service",
      "services",  "database",    "data",       "dataset",   "datasets",   "python",     "pytorch",    "iphone",
      "android",   "apple",       "orange",     "banana",    "meeting",    "meetings",   "monday",     "tuesday",
      "calendar",  "schedule",    "scheduled",  "question",  "questions",  "answer",     "answers",    "there",
      "their",     "where",       "when",       "what",      "which",      "this",       "that",       "these",
      "those",     "with",        "without",    "within",    "into",       "onto",       "under",      "understand",
      "standard",  "stand",       "station",    "nation",    "national",   "nations",    "relation",   "relations",
      "creation",  "create",      "created",    "creating",  "react",      "reaction",   "action",     "actions",
      "active",    "activity",    "activation", "attention", "tension",    "extension",  "extensions", "dimension"};
  return words;
}

const BpeModel& defaultModel() {
  // Trained on first use and then shared by later callers, so the cost is paid once and the
  // reference remains valid until the program exits.
  static const BpeModel model = trainBpe(corpus(), 1024);
  return model;
}

std::string tokenizerJson(const BpeModel& model) {
  using Json = nlohmann::ordered_json;
  Json vocab = Json::object();
  // The ordered JSON type keeps insertion order, so the vocabulary is written in id order and the
  // file is reproducible.
  for (std::size_t i = 0; i < model.tokens.size(); ++i) vocab[model.tokens[i]] = i;
  Json merges = Json::array();
  // A space separates the two halves, which works because no symbol contains one. The order of the
  // list is the merge priority and must stay as learned.
  for (const auto& [a, b] : model.merges) merges.push_back(a + " " + b);
  // Used as both pre-tokenizer and decoder. Always prepending the marker matches wordSymbols,
  // which starts each word with it; otherwise the file and encodeWord would split words
  // differently.
  const Json metaspace = {
      {"type", "Metaspace"}, {"replacement", kMarker}, {"prepend_scheme", "always"}, {"split", true}};
  // The <unk> entry is declared with id 0 and must agree with its place in trainBpe's token list.
  Json root = {{"version", "1.0"},
               {"truncation", nullptr},
               {"padding", nullptr},
               {"added_tokens", Json::array({{{"id", 0},
                                              {"content", "<unk>"},
                                              {"single_word", false},
                                              {"lstrip", false},
                                              {"rstrip", false},
                                              {"normalized", false},
                                              {"special", true}}})},
               {"normalizer",
                {{"type", "Sequence"}, {"normalizers", Json::array({{{"type", "Lowercase"}}, {{"type", "NFKC"}}})}}},
               {"pre_tokenizer", metaspace},
               {"post_processor", nullptr},
               {"decoder", metaspace},
               {"model",
                {{"type", "BPE"},
                 {"dropout", nullptr},
                 {"unk_token", "<unk>"},
                 {"continuing_subword_prefix", nullptr},
                 {"end_of_word_suffix", nullptr},
                 {"fuse_unk", false},
                 {"byte_fallback", false},
                 {"ignore_merges", false},
                 {"vocab", vocab},
                 {"merges", merges}}}};
  return root.dump(2);
}

// Maps the other way from the vocabulary in tokenizerJson: the id, as a string key, leads to the
// token, as in "0" for <unk>.
std::string vocabularyJson(const BpeModel& model) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  for (std::size_t i = 0; i < model.tokens.size(); ++i) object[std::to_string(i)] = model.tokens[i];
  return object.dump();
}

// Collects each token id once, in order of first use, and that position becomes the tone number.
// Words encoded as [5, 9] and [9, 12] give [5, 9, 12], so token 12 gets tone 2 at 800 Hz. Throws
// when the tones run out, since two tokens cannot share one.
std::vector<std::int64_t> toneTokensFor(const BpeModel& model, const std::vector<std::string>& words) {
  std::vector<std::int64_t> ids;
  for (const std::string& word : words) {
    for (std::int64_t id : model.encodeWord(word)) {
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
  }
  if (ids.size() > static_cast<std::size_t>(kTones)) throw std::invalid_argument("more distinct tokens than tones");
  return ids;
}

// Falls back to the default model when none is given; with its 1,024 tokens there are 1,025
// classes and the blank is 1024. Switching off a tokenizer file only skips writing it, so a copy
// already in the folder stays.
void writeModelSet(const fs::path& folder, const Options& options) {
  const BpeModel& model = options.model ? *options.model : defaultModel();
  fs::create_directories(folder);
  const auto classes = static_cast<std::int64_t>(model.tokens.size()) + 1;  // and the blank
  writeMelSpectrogram(folder / "MelSpectrogram.mlmodelc", options);
  writeEncoder(folder / "AudioEncoder.mlmodelc", options, classes);
  if (options.writeVocabulary) std::ofstream(folder / "vocab.json", std::ios::binary) << vocabularyJson(model);
  if (options.writeTokenizer) std::ofstream(folder / "tokenizer.json", std::ios::binary) << tokenizerJson(model);
}

// Lays tokens out on whole frames, so a frame never mixes two tones, and reports each word as a
// start frame and an exclusive end frame. With a lead of 2, 2 frames per token and a gap of 3,
// words of two and one tokens span 2 to 6 and 9 to 11. The gap also follows the last word, so the
// audio runs to frame 14.
Utterance speak(const Options& options, const std::vector<std::vector<std::int64_t>>& words, std::int64_t leadFrames,
                std::int64_t framesPerToken, std::int64_t gapFrames, std::int64_t minimumSamples) {
  Utterance u;
  std::int64_t frame = leadFrames;
  std::vector<std::pair<std::int64_t, int>> toneFrames;  // (frame, tone)
  for (const auto& word : words) {
    u.startFrames.push_back(frame);
    for (std::int64_t id : word) {
      // The position found here is the same index that writeEncoder uses as its weight column,
      // which is what links the sound to the token.
      const auto it = std::find(options.toneTokens.begin(), options.toneTokens.end(), id);
      if (it == options.toneTokens.end()) throw std::invalid_argument("token " + std::to_string(id) + " has no tone");
      const int tone = static_cast<int>(it - options.toneTokens.begin());
      for (std::int64_t f = 0; f < framesPerToken; ++f) toneFrames.emplace_back(frame++, tone);
    }
    u.endFrames.push_back(frame);
    frame += gapFrames;
  }
  // Sized after the layout is complete, so each tone frame fits. Everything not overwritten stays
  // silent, including the lead, the gaps and any padding up to minimumSamples.
  u.samples.assign(static_cast<std::size_t>(std::max(frame * kFrameSamples, minimumSamples)), 0.0f);
  for (const auto& [f, tone] : toneFrames) {
    const double w = 2 * std::numbers::pi * toneFrequency(tone) / kSampleRate;
    for (std::int64_t n = 0; n < kFrameSamples; ++n) {
      // Using the absolute sample position rather than the place within the frame keeps the sine
      // continuous when a token lasts several frames.
      const std::int64_t i = f * kFrameSamples + n;
      u.samples[static_cast<std::size_t>(i)] = static_cast<float>(kToneAmplitude * std::sin(w * double(i)));
    }
  }
  return u;
}

void writeWav(const fs::path& path, std::span<const float> samples, int sampleRate) {
  fixturewav::writePcm16(path, samples, sampleRate);
}

}  // namespace vocalith::ctcfixture
