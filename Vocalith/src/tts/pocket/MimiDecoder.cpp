// The streaming Mimi audio decoder: its state, read once from the
// repository's constants, and one latent frame into 1920 samples.
#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

#include "foundation/FileOperations.hpp"
#include "mlrt/FeatureProvider.hpp"
#include "mlrt/Model.hpp"
#include "vocalith/tts/pocket/PocketTTSError.hpp"
#include "vocalith/tts/pocket/PocketTtsConstants.hpp"
#include "vocalith/tts/pocket/PocketTtsSynthesizer.hpp"

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace vocalith {

// Pairs each state tensor's input name with the model output that holds its next value.
// decodeMimiFrame treats every output listed here as required, so a name the model does not
// produce makes each decode throw. The two names often differ, and the pairing is what carries a
// tensor into the next frame.
const std::vector<std::pair<std::string, std::string>>& PocketTtsSynthesizer::mimiStateOutputNames() {
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"upsample_partial", "var_82"},
      {"attn0_cache", "var_262"},
      {"attn0_offset", "var_840"},
      {"attn0_end_offset", "new_end_offset_1"},
      {"attn1_cache", "var_479"},
      {"attn1_offset", "var_843"},
      {"attn1_end_offset", "new_end_offset"},
      {"conv0_prev", "var_607"},
      {"conv0_first", "conv0_first"},
      {"convtr0_partial", "var_634"},
      {"res0_conv0_prev", "var_660"},
      {"res0_conv0_first", "res0_conv0_first"},
      {"res0_conv1_prev", "res0_conv1_prev"},
      {"res0_conv1_first", "res0_conv1_first"},
      {"convtr1_partial", "var_700"},
      {"res1_conv0_prev", "var_726"},
      {"res1_conv0_first", "res1_conv0_first"},
      {"res1_conv1_prev", "res1_conv1_prev"},
      {"res1_conv1_first", "res1_conv1_first"},
      {"convtr2_partial", "var_766"},
      {"res2_conv0_prev", "var_792"},
      {"res2_conv0_first", "res2_conv0_first"},
      {"res2_conv1_prev", "res2_conv1_prev"},
      {"res2_conv1_first", "res2_conv1_first"},
      {"conv_final_prev", "var_824"},
      {"conv_final_first", "conv_final_first"},
  };
  return table;
}

// Builds the decoder's starting state from the manifest, which gives a shape and a byte count per
// tensor, and from one .bin file per tensor. A manifest without a usable mimi_init_state object
// throws, while a single malformed entry is just skipped.
PocketTtsSynthesizer::MimiState PocketTtsSynthesizer::loadMimiInitialState(const fs::path& repositoryFolder) {
  const fs::path constants = repositoryFolder / "constants_bin";
  const fs::path stateFolder = constants / "mimi_init_state";
  const fs::path manifestFile = constants / "manifest.json";
  const Json manifest = Json::parse(fileops::readFileBytes(manifestFile, 16u << 20));
  // The order of these tests matters: a const Json may be indexed only with a key that exists, so
  // contains has to come before the lookup.
  const std::string_view problem = !manifest.is_object()                      ? "the document is not an object"
                                   : !manifest.contains("mimi_init_state")    ? "\"mimi_init_state\" is missing"
                                   : !manifest["mimi_init_state"].is_object() ? "\"mimi_init_state\" is not an object"
                                                                              : "";
  if (!problem.empty()) {
    throw PocketTTSError::processingFailed(
        "Failed to parse mimi_init_state from manifest.json: " + manifestFile.string() + ": " + std::string(problem));
  }
  MimiState state;
  for (const auto& [name, entry] : manifest["mimi_init_state"].items()) {
    if (!entry.is_object() || !entry.contains("shape") || !entry.contains("bytes")) continue;
    const Json& shapeJson = entry["shape"];
    const Json& bytesJson = entry["bytes"];
    if (!shapeJson.is_array() || !bytesJson.is_number_integer()) continue;
    mlrt::Shape shape;
    bool integers = true;
    for (const Json& dimension : shapeJson) {
      if (!dimension.is_number_integer() || dimension.get<std::int64_t>() < 0) {
        integers = false;
        break;
      }
      shape.push_back(dimension.get<std::int64_t>());
    }
    if (!integers) continue;
    auto array = mlrt::MultiArray::make(shape, mlrt::DataType::float32);
    // Zeroing first gives a defined value to whatever the file does not cover, and to tensors
    // whose byte count is 0, for which no file is read.
    array->fill(0);
    const std::int64_t bytes = bytesJson.get<std::int64_t>();
    if (bytes > 0 && array->count() > 0) {
      const std::string data =
          fileops::readFileBytes(stateFolder / (name + ".bin"), static_cast<std::uint64_t>(array->count()) * 8 + 64);
      // The manifest's figure is not trusted past the file or the tensor.
      const auto copied = std::min(
          {static_cast<std::size_t>(bytes) / 4 * 4, data.size() / 4 * 4, static_cast<std::size_t>(array->count()) * 4});
      // Each of the three sizes is a whole number of 4-byte floats, and the smallest wins. For
      // 1026 manifest bytes, a 1000-byte file and a tensor of 256 floats they are 1024, 1000 and
      // 1024, so 1000 bytes are copied and the last 6 floats stay zero.
      std::memcpy(array->data(), data.data(), copied);
    }
    state.tensors[name] = std::move(array);
  }
  // These four get a one-element zero when the loop above did not supply them. A tensor that was
  // loaded keeps its own shape and values.
  for (const char* name : {"attn0_offset", "attn0_end_offset", "attn1_offset", "attn1_end_offset"}) {
    if (state.tensors.count(name)) continue;
    auto zero = mlrt::MultiArray::make({1}, mlrt::DataType::float32);
    zero->fill(0);
    state.tensors[name] = std::move(zero);
  }
  return state;
}

// Copies the first count elements out as floats, and a negative count gives an empty vector. The
// count is not compared with the array's size, so callers check that first. Other element types
// and strided arrays go through value() one by one, since memcpy would misread them.
std::vector<float> PocketTtsSynthesizer::readFloats(const mlrt::MultiArray& array, std::int64_t count) {
  std::vector<float> values(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)));
  if (array.dataType() == mlrt::DataType::float32 && array.isContiguous()) {
    std::memcpy(values.data(), array.data(), values.size() * sizeof(float));
  } else {
    for (std::size_t i = 0; i < values.size(); ++i)
      values[i] = static_cast<float>(array.value(static_cast<std::int64_t>(i)));
  }
  return values;
}

// Decodes one latent and moves state on to the next frame. The model receives the latent together
// with all state tensors, so one MimiState belongs to one run of frames and must see them in
// order.
std::vector<float> PocketTtsSynthesizer::decodeMimiFrame(std::span<const float> latent, MimiState& state,
                                                         const mlrt::Model& model) {
  auto latentArray = mlrt::MultiArray::make({1, PocketTtsConstants::latentDim}, mlrt::DataType::float32);
  // The span must hold at least latentDim values, because first() requires that; further values
  // are ignored.
  latentArray->assign(latent.first(static_cast<std::size_t>(PocketTtsConstants::latentDim)));
  std::map<std::string, mlrt::FeatureValue> features{{"latent", latentArray}};
  for (const auto& [name, array] : state.tensors) features.emplace(name, array);
  const auto output = model.prediction(mlrt::DictionaryFeatureProvider(std::move(features)));
  const ArrayPtr audio = output->multiArray("var_821");
  // This check is what makes the readFloats call below stay inside the audio array.
  if (!audio || audio->count() < PocketTtsConstants::samplesPerFrame) {
    throw PocketTTSError::processingFailed("Missing Mimi audio output");
  }
  std::vector<float> samples = readFloats(*audio, PocketTtsConstants::samplesPerFrame);
  // Tensors are replaced one at a time in table order. When an output is missing, the entries
  // before it already hold the new frame's values.
  for (const auto& [stateName, outputName] : mimiStateOutputNames()) {
    ArrayPtr next = output->multiArray(outputName);
    if (!next) {
      throw PocketTTSError::processingFailed("Missing Mimi state output: " + outputName + " (for " + stateName + ")");
    }
    state.tensors[stateName] = std::move(next);
  }
  return samples;
}

}  // namespace vocalith
