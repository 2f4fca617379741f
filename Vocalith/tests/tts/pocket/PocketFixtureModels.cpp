/*
 * Writes small model bundles and constant files to disk that together form a PocketTTS repository
 * for tests. The two transformer steps share cacheLayers, which writes one row into six caches at
 * their positions, so their results follow from the inputs by simple arithmetic. The decoders
 * compute directly on the latent. Cache, position and state output names are taken from
 * PocketTtsSynthesizer's own tables, which keeps the bundles in line with the code that looks them
 * up.
 */
#include "tts/pocket/PocketFixtureModels.hpp"

#include <fstream>
#include <string>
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
// advances the positions; returns the position input of layer 0.
Var cacheLayers(BundleWriter& w, const Var& row, const std::vector<std::string>& positionNames,
                const StepOptions& options) {
  const auto& cacheNames = PocketTtsSynthesizer::cacheOutputNames();
  // The 1024 values become 16 x 64, and the concat below doubles them along the first axis, so
  // both halves of a cache get the same row.
  auto slice = w.op("reshape", {{"x", row}, {"shape", {1, 1, 1, 16, 64}}}, "row_slice");
  auto update = w.op("concat", {{"values", std::vector<Var>{slice, slice}}, {"axis", 0}}, "row_update");
  auto extent = w.constant("slice_extent", Tensor::ints({2, 1, 1, 16, 64}, {5}));
  auto leading = w.constant("leading_zeros", Tensor::ints({0, 0}, {2}));
  auto trailing = w.constant("trailing_zeros", Tensor::ints({0, 0}, {2}));
  Var first;
  for (int i = 0; i < 6; ++i) {
    const std::string n = std::to_string(i);
    auto cache = w.input("cache" + n, ScalarType::fp32, {2, 1, 512, 16, 64});
    auto position = w.input("position" + n, ScalarType::fp32, {1});
    if (i == 0) first = position;
    auto at = w.op("cast", {{"x", position}, {"dtype", "int32"}}, "at" + n);
    // At position 3 begin is [0, 0, 3, 0, 0] and end, with the extent added, [2, 1, 4, 16, 64]:
    // exactly one row of the cache. The cast above is needed because positions arrive as floats
    // while slice bounds are integers.
    auto begin = w.op("concat", {{"values", std::vector<Var>{leading, at, trailing}}, {"axis", 0}}, "begin" + n);
    auto end = w.op("add", {{"x", begin}, {"y", extent}}, "end" + n);
    w.output(w.op("slice_update", {{"x", cache}, {"update", update}, {"begin", begin}, {"end", end}},
                  cacheNames[static_cast<std::size_t>(i)]));
    const std::string positionName =
        i == options.misnamedPositionLayer ? "other_" + n : positionNames[static_cast<std::size_t>(i)];
    w.output(w.op("add", {{"x", position}, {"y", 1.0f}}, positionName));
  }
  return first;
}

}  // namespace

void writeCondStep(const std::filesystem::path& bundle, const StepOptions& options) {
  BundleWriter w;
  auto conditioning = w.input("conditioning", ScalarType::fp32, {1, 1, 1024});
  cacheLayers(w, conditioning, PocketTtsSynthesizer::condStepPositionNames(), options);
  w.write(bundle);
}

void writeFlowlmStep(const std::filesystem::path& bundle, const StepOptions& options) {
  BundleWriter w;
  auto sequence = w.input("sequence", ScalarType::fp32, {1, 1, 32});
  auto bos = w.input("bos_emb", ScalarType::fp32, {32});
  // The row written to the cache: the sequence repeated 32 times.
  auto row = w.op("tile", {{"x", sequence}, {"reps", {1, 1, 32}}}, "sequence_row");
  // The position input from before the step, not the advanced output: the first call sees 0, so
  // its logit is -eosOffset.
  const Var position = cacheLayers(w, row, PocketTtsSynthesizer::flowlmStepPositionNames(), options);
  auto repeated = w.op(
      "reshape", {{"x", w.op("tile", {{"x", bos}, {"reps", {32}}}, "bos_tiled")}, {"shape", {1, 1, 1024}}}, "bos_row");
  w.output(w.op("add", {{"x", repeated}, {"y", position}}, "input"));
  if (!options.withoutEosLogit) w.output(w.op("sub", {{"x", position}, {"y", options.eosOffset}}, "var_2582"));
  w.write(bundle);
}

void writeFlowDecoder(const std::filesystem::path& bundle) {
  BundleWriter w;
  auto transformer = w.input("transformer_out", ScalarType::fp32, {1, 1024});
  auto latent = w.input("latent", ScalarType::fp32, {1, 32});
  auto s = w.input("s", ScalarType::fp32, {1, 1});
  auto t = w.input("t", ScalarType::fp32, {1, 1});
  auto head = w.op("slice_by_index", {{"x", transformer}, {"begin", {0, 0}}, {"end", {1, 32}}}, "head");
  // The time step is multiplied by zero: s and t are inputs the graph reads, yet the velocity
  // depends on the transformer output and the latent alone.
  auto times = w.op("mul", {{"x", w.op("sub", {{"x", t}, {"y", s}}, "dt")}, {"y", 0.0f}}, "times_unused");
  auto velocity = w.op("sub", {{"x", head}, {"y", latent}}, "pulled");
  w.output(w.op("add", {{"x", velocity}, {"y", times}}, "velocity"));
  w.write(bundle);
}

namespace {

void writeBytes(const std::filesystem::path& file, const std::string& bytes) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

std::string floatBytes(const std::vector<float>& values) {
  return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
}

// Decides by name between shape [1] and [1, 2]; the decoder and the state files both ask here, so
// their shapes agree.
bool isOffset(const std::string& state) { return state.find("offset") != std::string::npos; }

}  // namespace

void writeMimiDecoder(const std::filesystem::path& bundle, std::int64_t samples, bool half) {
  BundleWriter w;
  auto latent = w.input("latent", ScalarType::fp32, {1, 32});
  for (const auto& [state, output] : PocketTtsSynthesizer::mimiStateOutputNames()) {
    auto x = w.input(state, ScalarType::fp32, isOffset(state) ? mlrt::Shape{1} : mlrt::Shape{1, 2});
    // An output named like its input hands the input back as it is.
    w.output(output == state ? x : w.op("add", {{"x", x}, {"y", 1.0f}}, output));
  }
  // The repeat count is a whole number, so `samples` has to be a multiple of 32: 1920 gives 60
  // repeats, while 1000 would give 31 and only 992 values.
  auto audio =
      w.op("tile", {{"x", latent}, {"reps", {1, static_cast<int>(samples / 32)}}}, half ? "audio32" : "var_821");
  if (half) audio = w.op("cast", {{"x", audio}, {"dtype", "fp16"}}, "var_821");
  w.output(audio);
  w.write(bundle);
}

void writeMimiState(const std::filesystem::path& repository) {
  std::string members;
  const std::filesystem::path constants = repository / "constants_bin";
  for (const auto& [state, output] : PocketTtsSynthesizer::mimiStateOutputNames()) {
    const bool offset = isOffset(state);
    // The byte counts match the files written below: one float for an offset, two for another
    // state.
    members += (members.empty() ? "" : ",") + ("\"" + state + "\": {\"shape\": " + (offset ? "[1]" : "[1, 2]") +
                                               ", \"bytes\": " + (offset ? "4" : "8") + "}");
    writeBytes(constants / "mimi_init_state" / (state + ".bin"),
               floatBytes(offset ? std::vector<float>{5} : std::vector<float>{1, 2}));
  }
  writeBytes(constants / "manifest.json", "{\"other\": 1, \"mimi_init_state\": {" + members + "}}");
}

std::vector<std::uint8_t> characterTokenizer() {
  std::vector<std::uint8_t> file;
  // Appends one length-prefixed entry: the text with its own length, then the score. Both lengths
  // take a single byte, which suits the short texts here: a one-byte character makes a message of
  // 2 + 1 + 5 = 8 bytes, U+2581 with its three UTF-8 bytes one of 10.
  const auto piece = [&](const std::string& text) {
    std::vector<std::uint8_t> message{0x0A, static_cast<std::uint8_t>(text.size())};
    message.insert(message.end(), text.begin(), text.end());
    message.insert(message.end(), {0x15, 0x00, 0x00, 0x80, 0xBF});  // score -1
    file.push_back(0x0A);
    file.push_back(static_cast<std::uint8_t>(message.size()));
    file.insert(file.end(), message.begin(), message.end());
  };
  piece("\u2581");
  // Codes 33 to 126, 94 pieces; the space (32) has none of its own. The loop ends at 127, which
  // still fits a signed char.
  for (char c = 33; c < 127; ++c) piece(std::string(1, c));
  return file;
}

void writeRepository(const std::filesystem::path& repository, const StepOptions& options) {
  writeCondStep(repository / "cond_step.mlmodelc");
  writeFlowlmStep(repository / "flowlm_step.mlmodelc", options);
  writeFlowDecoder(repository / "flow_decoder.mlmodelc");
  writeMimiDecoder(repository / "mimi_decoder_v2.mlmodelc");
  const std::filesystem::path constants = repository / "constants_bin";
  writeBytes(constants / "bos_emb.bin", floatBytes(std::vector<float>(32, 0.5f)));
  std::vector<float> table(4001 * 1024);
  // Only the first value of each row is set, to the row number over 1000, so row 250 starts with
  // 0.25 and a token's embedding can be recognised.
  for (std::size_t i = 0; i < table.size(); i += 1024) table[i] = 0.001f * static_cast<float>(i / 1024);
  writeBytes(constants / "text_embed_table.bin", floatBytes(table));
  const std::vector<std::uint8_t> tokenizer = characterTokenizer();
  writeBytes(constants / "tokenizer.model", std::string(tokenizer.begin(), tokenizer.end()));
  writeMimiState(repository);
  // 1024 floats make one row, so this voice takes one cache position.
  writeBytes(constants / "alba_audio_prompt.bin", floatBytes(std::vector<float>(1024, 0.25f)));
}

}  // namespace vocalith::pocketfixture
