/*
 * Writes a model repository for the Pocket TTS synthesizer to disk, with small graphs whose
 * outputs can be worked out by hand. Both step graphs share cacheLayers, which stores one row per
 * call in six layer caches and advances the positions; marked rows let the flow step count its own
 * calls. Cache, position and Mimi state names come from PocketTtsSynthesizer, so graphs and
 * synthesizer agree on them. The Mimi decoder and its initial state files must be written with the
 * same MimiShapes, as both take their shapes from stateShape. writeRepository ties the parts
 * together and adds the embedding table, the voice prompt and a tokenizer, either built by hand or
 * trained with an external program.
 */
#include "PocketFixture.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "mlrt/BundleWriter.hpp"
#include "vocalith/tts/pocket/PocketTtsSynthesizer.hpp"

using mlrt::BundleWriter;
using mlrt::ScalarType;
using mlrt::Tensor;
using mlrt::Var;

namespace vocalith::pocketfixture {
namespace {

// Writes `row` (1024 values) into each layer's cache at its position and
// advances the positions; the value half's last element is `marker`. Returns
// the position input and the new cache of layer 0.
std::pair<Var, Var> cacheLayers(BundleWriter& w, const Var& row, float marker,
                                const std::vector<std::string>& positionNames, const StepOptions& options) {
  const auto& cacheNames = PocketTtsSynthesizer::cacheOutputNames();
  // The 1024 values are laid out as 16 by 64, the last two axes of a cache.
  auto slice = w.op("reshape", {{"x", row}, {"shape", {1, 1, 1, 16, 64}}}, "row_slice");
  // The range from (15, 63) to (16, 64) covers just the last element, so the marker replaces that
  // one value of the row.
  auto marked = w.op("slice_update",
                     {{"x", slice},
                      {"update", Tensor::floats({marker}, {1, 1, 1, 1, 1})},
                      {"begin", {0, 0, 0, 15, 63}},
                      {"end", {1, 1, 1, 16, 64}}},
                     "row_marked");
  // Joined on axis 0, the plain row goes to index 0 of the cache and the marked row to index 1,
  // the value half.
  auto update = w.op("concat", {{"values", std::vector<Var>{slice, marked}}, {"axis", 0}}, "row_update");
  // These constants frame the written range. For position 7, begin is [0, 0, 7, 0, 0] and end is
  // begin plus the extent, [2, 1, 8, 16, 64]. The caches have 512 rows, so positions must stay
  // below 512.
  auto extent = w.constant("slice_extent", Tensor::ints({2, 1, 1, 16, 64}, {5}));
  auto leading = w.constant("leading_zeros", Tensor::ints({0, 0}, {2}));
  auto trailing = w.constant("trailing_zeros", Tensor::ints({0, 0}, {2}));
  Var firstPosition, firstCache;
  for (int i = 0; i < 6; ++i) {
    const std::string n = std::to_string(i);
    auto cache = w.input("cache" + n, ScalarType::fp32, {2, 1, 512, 16, 64});
    auto position = w.input("position" + n, ScalarType::fp32, {1});
    // Positions travel as floats, but slice bounds have to be integers.
    auto at = w.op("cast", {{"x", position}, {"dtype", "int32"}}, "at" + n);
    auto begin = w.op("concat", {{"values", std::vector<Var>{leading, at, trailing}}, {"axis", 0}}, "begin" + n);
    auto end = w.op("add", {{"x", begin}, {"y", extent}}, "end" + n);
    auto written = w.op("slice_update", {{"x", cache}, {"update", update}, {"begin", begin}, {"end", end}},
                        cacheNames[static_cast<std::size_t>(i)]);
    w.output(written);
    if (i == 0) {
      firstPosition = position;
      firstCache = written;
    }
    // The chosen layer's position output gets a name that is not in the expected list, for tests
    // of how a wrong bundle is handled. The computation stays the same.
    const std::string positionName =
        i == options.misnamedPositionLayer ? "other_" + n : positionNames[static_cast<std::size_t>(i)];
    w.output(w.op("add", {{"x", position}, {"y", 1.0f}}, positionName));
  }
  // The position is the value before the increment, while the cache already contains this call's
  // row.
  return {firstPosition, firstCache};
}

}  // namespace

// The marker is 0, so conditioning rows add nothing to the step count that writeFlowlmStep takes
// from the cache. The last conditioning value is lost in the value half for that reason.
void writeCondStep(const std::filesystem::path& bundle, const StepOptions& options) {
  BundleWriter w;
  auto conditioning = w.input("conditioning", ScalarType::fp32, {1, 1, 1024});
  cacheLayers(w, conditioning, 0.0f, PocketTtsSynthesizer::condStepPositionNames(), options);
  w.write(bundle);
}

void writeFlowlmStep(const std::filesystem::path& bundle, const StepOptions& options) {
  BundleWriter w;
  auto sequence = w.input("sequence", ScalarType::fp32, {1, 1, 32});
  auto bos = w.input("bos_emb", ScalarType::fp32, {32});
  // The row written to the cache: the sequence repeated 32 times.
  auto row = w.op("tile", {{"x", sequence}, {"reps", {1, 1, 32}}}, "sequence_row");
  // The marker 1 makes each flow step's row add exactly one to the count taken below.
  const auto [position, cache] = cacheLayers(w, row, 1.0f, PocketTtsSynthesizer::flowlmStepPositionNames(), options);
  auto repeated = w.op(
      "reshape", {{"x", w.op("tile", {{"x", bos}, {"reps", {32}}}, "bos_tiled")}, {"shape", {1, 1, 1024}}}, "bos_row");
  // Every element is a bos value plus the position, so the output shows both. With a bos of 0.5
  // and position 10 it is 10.5.
  w.output(w.op("add", {{"x", repeated}, {"y", position}}, "input"));
  // Without this output the bundle is still written, but has no var_2582 for the caller to find.
  if (!options.withoutEosLogit) {
    // The count is the sum of the last elements of the value half, so it relies on a cache that
    // starts with zeros there. With eosStep 3, the third call gives 3 - 7.5 = -4.5 and the fourth
    // 4 - 7.5 = -3.5, the first above -4.0. Steps are thus numbered from 0, however long the
    // conditioning was.
    if (options.eosStep) {
      // Steps so far, this one included: the marked rows of layer 0.
      auto marks =
          w.op("slice_by_index", {{"x", cache}, {"begin", {1, 0, 0, 15, 63}}, {"end", {2, 1, 512, 16, 64}}}, "marks");
      auto steps = w.op(
          "reshape",
          {{"x", w.op("reduce_sum", {{"x", marks}, {"axes", {0, 1, 2, 3, 4}}, {"keep_dims", true}}, "steps_taken")},
           {"shape", {1}}},
          "steps");
      // Above -4.0 from step `eosStep` on: (steps - 1) - eosStep - 3.5.
      w.output(w.op("sub", {{"x", steps}, {"y", static_cast<float>(*options.eosStep) + 4.5f}}, "var_2582"));
    } else {
      // This form depends on the cache position, so conditioning rows move the end as well, unlike
      // the eosStep form.
      w.output(w.op("sub", {{"x", position}, {"y", options.eosOffset}}, "var_2582"));
    }
  }
  w.write(bundle);
}

// The velocity is the first 32 transformer values minus the latent, so it points from the latent
// to those values: 1.0 against a latent of 0.25 gives 0.75.
void writeFlowDecoder(const std::filesystem::path& bundle) {
  BundleWriter w;
  auto transformer = w.input("transformer_out", ScalarType::fp32, {1, 1024});
  auto latent = w.input("latent", ScalarType::fp32, {1, 32});
  auto s = w.input("s", ScalarType::fp32, {1, 1});
  auto t = w.input("t", ScalarType::fp32, {1, 1});
  auto head = w.op("slice_by_index", {{"x", transformer}, {"begin", {0, 0}}, {"end", {1, 32}}}, "head");
  // Multiplying by zero keeps s and t connected to the output without letting them change it.
  auto times = w.op("mul", {{"x", w.op("sub", {{"x", t}, {"y", s}}, "dt")}, {"y", 0.0f}}, "times_unused");
  auto velocity = w.op("sub", {{"x", head}, {"y", latent}}, "pulled");
  w.output(w.op("add", {{"x", velocity}, {"y", times}}, "velocity"));
  w.write(bundle);
}

namespace {

// Parent folders are created here, so callers can write files in any order. Existing content is
// replaced.
void writeBytes(const std::filesystem::path& file, const std::string& bytes) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// Copies the floats as they lie in memory, without a header.
std::string floatBytes(const std::vector<float>& values) {
  return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
}

// The shape of a state tensor: small ones for the decoding tests, or sizes of
// the order the real decoder carries.
mlrt::Shape stateShape(const std::string& state, MimiShapes shapes) {
  // Offsets are recognised by name and hold one value in both modes. The _first states are single
  // values only with the real sizes; in the small mode they have two like the others.
  const bool scalar = state.find("offset") != std::string::npos;
  if (shapes == MimiShapes::small) return scalar ? mlrt::Shape{1} : mlrt::Shape{1, 2};
  if (scalar || state.ends_with("_first")) return {1};
  static const std::vector<std::pair<std::string, mlrt::Shape>> real = {
      {"upsample_partial", {1, 512, 16}}, {"attn0_cache", {2, 1, 8, 250, 64}}, {"attn1_cache", {2, 1, 8, 250, 64}},
      {"conv0_prev", {1, 512, 6}},        {"convtr0_partial", {1, 256, 6}},    {"res0_conv0_prev", {1, 256, 2}},
      {"res0_conv1_prev", {1, 128, 1}},   {"convtr1_partial", {1, 128, 5}},    {"res1_conv0_prev", {1, 128, 2}},
      {"res1_conv1_prev", {1, 64, 1}},    {"convtr2_partial", {1, 64, 4}},     {"res2_conv0_prev", {1, 64, 2}},
      {"res2_conv1_prev", {1, 32, 1}},    {"conv_final_prev", {1, 64, 6}},
  };
  for (const auto& [name, shape] : real)
    if (name == state) return shape;
  // A state that the synthesizer lists but the table lacks stops the fixture here, instead of
  // producing a bundle with a guessed shape.
  throw std::logic_error("no shape for the Mimi state " + state);
}

// A shape without dimensions counts as one element.
std::int64_t count(const mlrt::Shape& shape) {
  std::int64_t n = 1;
  for (const std::int64_t d : shape) n *= d;
  return n;
}

std::string shapeJson(const mlrt::Shape& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

}  // namespace

// The sample count should be a multiple of 32, as the division drops the rest: 1920 samples are 60
// copies of the latent, so sample i is latent value i % 32.
void writeMimiDecoder(const std::filesystem::path& bundle, std::int64_t samples, bool half, MimiShapes shapes) {
  BundleWriter w;
  auto latent = w.input("latent", ScalarType::fp32, {1, 32});
  // States with a separate output name grow by 1 per call, which makes it visible whether the
  // caller feeds each output back into the right input.
  for (const auto& [state, output] : PocketTtsSynthesizer::mimiStateOutputNames()) {
    auto x = w.input(state, ScalarType::fp32, stateShape(state, shapes));
    // An output named like its input hands the input back as it is.
    w.output(output == state ? x : w.op("add", {{"x", x}, {"y", 1.0f}}, output));
  }
  // For half precision the tiled audio takes another name, because var_821 must name the final
  // output, here the cast.
  auto audio =
      w.op("tile", {{"x", latent}, {"reps", {1, static_cast<int>(samples / 32)}}}, half ? "audio32" : "var_821");
  if (half) audio = w.op("cast", {{"x", audio}, {"dtype", "fp16"}}, "var_821");
  w.output(audio);
  w.write(bundle);
}

// Writes one file per state and a manifest with its shape and byte size. The shapes mode must
// match the one given to writeMimiDecoder, or the files do not fit the decoder's inputs.
void writeMimiState(const std::filesystem::path& repository, MimiShapes shapes) {
  std::string members;
  const std::filesystem::path constants = repository / "constants_bin";
  for (const auto& [state, output] : PocketTtsSynthesizer::mimiStateOutputNames()) {
    const mlrt::Shape shape = stateShape(state, shapes);
    const bool offset = state.find("offset") != std::string::npos;
    std::vector<float> values;
    if (shapes == MimiShapes::small) {
      // The values must fill the small shapes of stateShape: one for an offset, two otherwise.
      // They are not zero, so a state that was never loaded is noticeable.
      values = offset ? std::vector<float>{5} : std::vector<float>{1, 2};
    } else {
      values.assign(static_cast<std::size_t>(count(shape)), 0.0f);
    }
    // The size is four bytes per float. A small state that is not an offset gets a shape of [1, 2]
    // and 8 bytes.
    members += (members.empty() ? "" : ",") + ("\"" + state + "\": {\"shape\": " + shapeJson(shape) +
                                               ", \"bytes\": " + std::to_string(values.size() * 4) + "}");
    writeBytes(constants / "mimi_init_state" / (state + ".bin"), floatBytes(values));
  }
  // The extra key "other" makes a reader look up its section by name rather than take the first
  // one.
  writeBytes(constants / "manifest.json", "{\"other\": 1, \"mimi_init_state\": {" + members + "}}");
}

void writeMimiEncoder(const std::filesystem::path& bundle) {
  BundleWriter w;
  auto audio = w.input("audio", ScalarType::fp32, {1, 1, -1}, {1, 1, 1920 * 3});
  // The audio length must be a multiple of 1920 for this reshape: 3840 samples become two frames.
  auto frames = w.op("reshape", {{"x", audio}, {"shape", {1, -1, 1920}}}, "frames");
  // The end mask ignores the end values of the first two axes, so the 0 there does not cut off the
  // frames. Each frame is reduced to its first 1024 samples.
  w.output(w.op("slice_by_index",
                {{"x", frames}, {"begin", {0, 0, 0}}, {"end", {1, 0, 1024}}, {"end_mask", {true, true, false}}},
                "conditioning"));
  w.write(bundle);
}

// Builds a SentencePiece model in protobuf encoding by hand, so no training tool is needed. Both
// length fields are written as a single byte, which holds only below 128; the longest piece here
// has three bytes of text and makes a message of ten.
std::vector<std::uint8_t> characterTokenizer() {
  std::vector<std::uint8_t> file;
  const auto piece = [&](const std::string& text) {
    std::vector<std::uint8_t> message{0x0A, static_cast<std::uint8_t>(text.size())};
    message.insert(message.end(), text.begin(), text.end());
    message.insert(message.end(), {0x15, 0x00, 0x00, 0x80, 0xBF});  // score -1
    file.push_back(0x0A);
    file.push_back(static_cast<std::uint8_t>(message.size()));
    file.insert(file.end(), message.begin(), message.end());
  };
  // The word boundary mark comes first, followed by the printable ASCII characters without the
  // space, 95 pieces in total. A character's index is its code minus 32, so 'A' is piece 33.
  piece("\u2581");
  for (char c = 33; c < 127; ++c) piece(std::string(1, c));
  return file;
}

namespace {

// Runs a program to its end; throws when it cannot start or fails.
void run(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  // The pointers refer to the strings in arguments, which outlive the spawn call. The cast is
  // needed because posix_spawn takes non-const pointers.
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so the first argument has to be a path to the program.
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("cannot run " + arguments[0]);
  int status = 0;
  // The wait is repeated when a signal interrupts it.
  while (waitpid(pid, &status, 0) < 0) {
  }
  // Death by a signal counts as failure too, not only a nonzero exit code.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(arguments[0] + " failed");
}

// English-like lines: common words in random order with some punctuation.
std::string corpus() {
  static const char* const words[] = {
      "hello", "there", "the",   "a",      "and",     "of",      "to",    "in",     "is",    "it",   "you",  "that",
      "was",   "for",   "on",    "are",    "with",    "as",      "his",   "they",   "be",    "at",   "one",  "have",
      "this",  "from",  "or",    "had",    "by",      "word",    "but",   "what",   "some",  "we",   "can",  "out",
      "other", "were",  "all",   "your",   "when",    "up",      "use",   "how",    "said",  "an",   "each", "she",
      "which", "do",    "their", "time",   "if",      "will",    "way",   "about",  "many",  "then", "them", "would",
      "write", "like",  "so",    "these",  "her",     "long",    "make",  "thing",  "see",   "him",  "two",  "has",
      "look",  "more",  "day",   "could",  "go",      "come",    "did",   "number", "sound", "no",   "most", "people",
      "my",    "over",  "know",  "water",  "than",    "call",    "first", "who",    "may",   "down", "side", "been",
      "now",   "find",  "voice", "speech", "morning", "weather", "today", "three",  "four",  "five", "six",  "seven",
      "eight", "nine",  "ten",   "good",   "night",   "world"};
  // The fixed seed and the direct use of the generator's numbers give the same text with any
  // standard library, which the distribution classes do not promise.
  std::mt19937 random(23);
  std::string text;
  for (int line = 0; line < 4000; ++line) {
    // Three to twelve words per line.
    const int count = 3 + static_cast<int>(random() % 10);
    for (int i = 0; i < count; ++i) {
      std::string word = words[random() % std::size(words)];
      // Works because the words above are lowercase ASCII: 'h' becomes 'H'.
      if (i == 0) word[0] = static_cast<char>(word[0] - 'a' + 'A');
      text += (i ? " " : "") + word;
      // No comma follows the last word, as the line's closing mark comes there.
      if (i + 1 < count && random() % 8 == 0) text += ',';
    }
    text += random() % 5 == 0 ? "?\n" : ".\n";
  }
  return text;
}

}  // namespace

// Training takes place in a folder beside the model, which is removed afterwards. If the program
// fails, run throws before the copy, so an existing model is left as it was.
void trainTokenizer(const std::filesystem::path& spmTrain, const std::filesystem::path& model) {
  const std::filesystem::path dir = model.parent_path() / (model.filename().string() + ".training");
  std::filesystem::create_directories(dir);
  writeBytes(dir / "corpus.txt", corpus());
  run({spmTrain.string(), "--input=" + (dir / "corpus.txt").string(), "--model_prefix=" + (dir / "m").string(),
       "--vocab_size=250", "--model_type=unigram", "--normalization_rule_name=identity",
       "--remove_extra_whitespaces=false", "--minloglevel=2"});
  // The prefix "m" given above makes the trainer name its result m.model.
  std::filesystem::copy_file(dir / "m.model", model, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::remove_all(dir);
}

void writeRepository(const std::filesystem::path& repository, const RepositoryOptions& options) {
  // The step options go to the flow step only; the conditioning step is written with its defaults,
  // so a misnamed position appears in one bundle.
  writeCondStep(repository / "cond_step.mlmodelc");
  writeFlowlmStep(repository / "flowlm_step.mlmodelc", options.steps);
  writeFlowDecoder(repository / "flow_decoder.mlmodelc");
  writeMimiDecoder(repository / "mimi_decoder_v2.mlmodelc", 1920, false, options.mimi);
  if (options.withEncoder) writeMimiEncoder(repository / "mimi_encoder.mlmodelc");
  const std::filesystem::path constants = repository / "constants_bin";
  writeBytes(constants / "bos_emb.bin", floatBytes(std::vector<float>(32, 0.5f)));
  std::vector<float> table(4001 * 1024);
  // Row r starts with 0.001 * r and is zero elsewhere, so the first element of a cached row tells
  // which token was fed: token 250 gives 0.25.
  for (std::size_t i = 0; i < table.size(); i += 1024) table[i] = 0.001f * static_cast<float>(i / 1024);
  writeBytes(constants / "text_embed_table.bin", floatBytes(table));
  if (options.spmTrain) {
    trainTokenizer(*options.spmTrain, constants / "tokenizer.model");
  } else {
    const std::vector<std::uint8_t> tokenizer = characterTokenizer();
    writeBytes(constants / "tokenizer.model", std::string(tokenizer.begin(), tokenizer.end()));
  }
  writeMimiState(repository, options.mimi);
  std::vector<float> voice(static_cast<std::size_t>(options.voiceRows) * 1024);
  // Each voice row is constant, 0.25 plus 0.001 per row, so row 10 holds 0.26. Unlike table rows,
  // voice rows are nonzero throughout, which tells the two apart in a cache.
  for (std::size_t i = 0; i < voice.size(); ++i) voice[i] = 0.25f + 0.001f * static_cast<float>(i / 1024);
  writeBytes(constants / "alba_audio_prompt.bin", floatBytes(voice));
}

// Shorthand for tests that vary only the flow step; everything else keeps the defaults of
// RepositoryOptions.
void writeRepository(const std::filesystem::path& repository, const StepOptions& options) {
  RepositoryOptions all;
  all.steps = options;
  writeRepository(repository, all);
}

}  // namespace vocalith::pocketfixture
