/*
 * Collects the fixed sizes that a loaded model set declares and compares them with one another,
 * with the vocabulary and with the decoder's settings. The reading step leaves a size empty when a
 * model, a feature or a fixed shape is missing. The checking step then tests just those pairs for
 * which both sides are known and throws at the first mismatch, so an undeclared size does not
 * reject a set by itself. The small helpers at the top keep absent and malformed shapes out of
 * both steps.
 */
#include "vocalith/asr/AsrModelGeometry.hpp"

#include <algorithm>
#include <charconv>
#include <string>

#include "TokenRange.hpp"
#include "mlrt/Model.hpp"
#include "vocalith/asr/ASRConstants.hpp"
#include "vocalith/asr/ASRError.hpp"
#include "vocalith/asr/WindowPipeline.hpp"

namespace vocalith {
namespace {

const mlrt::FeatureDescription* feature(const std::map<std::string, mlrt::FeatureDescription>& features,
                                        const std::string& name) {
  const auto it = features.find(name);
  return it == features.end() ? nullptr : &it->second;
}

// The shape of an array feature whose every size is fixed.
std::optional<mlrt::Shape> fixedShape(const mlrt::FeatureDescription* description) {
  if (!description || !description->multiArrayConstraint) return std::nullopt;
  const mlrt::MultiArrayConstraint& c = *description->multiArrayConstraint;
  // Any constraint type other than unspecified means the size may vary, so the declared shape is
  // not relied on.
  if (c.shapeConstraint.type != mlrt::ShapeConstraint::Type::unspecified || c.shape.empty()) return std::nullopt;
  // A shape returned from here is non-empty and has positive sizes, which is what lets `widest`
  // and the call to back() in `read` go without checks of their own.
  if (std::any_of(c.shape.begin(), c.shape.end(), [](std::int64_t d) { return d <= 0; })) return std::nullopt;
  return c.shape;
}

std::optional<std::int64_t> dimension(const mlrt::FeatureDescription* description, std::size_t index) {
  const auto shape = fixedShape(description);
  if (!shape || index >= shape->size()) return std::nullopt;
  return (*shape)[index];
}

std::string shapeText(const mlrt::Shape& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

// The first size is left out, so [1, 1024, 188] holds 1024 and 188 but not 1. The width may stand
// in any later place, because models may order their axes differently. An empty shape starts the
// search at offset 0 and gives false.
bool holds(const mlrt::Shape& shape, std::int64_t width) {
  return std::find(shape.begin() + (shape.empty() ? 0 : 1), shape.end(), width) != shape.end();
}

// The widest size of a projection such as [1, 640, 1] or [1, 1, 640].
std::int64_t widest(const mlrt::Shape& shape) { return *std::max_element(shape.begin(), shape.end()); }

}  // namespace

AsrModelGeometry AsrModelGeometry::read(const AsrModels& models) {
  AsrModelGeometry g;
  // A set without a separate encoder gives its "encoder" output from the preprocessor.
  const auto& frontEnd = models.encoder ? models.encoder : models.preprocessor;
  if (frontEnd) g.encoderOutput = fixedShape(feature(frontEnd->modelDescription().outputDescriptionsByName, "encoder"));
  if (models.decoder) {
    const mlrt::ModelDescription& d = models.decoder->modelDescription();
    g.predictionOutput = fixedShape(feature(d.outputDescriptionsByName, "decoder"));
    // The last size of the state input is the width of one layer's state.
    if (const auto shape = fixedShape(feature(d.inputDescriptionsByName, "h_in"))) g.stateWidth = shape->back();
  }
  if (models.joint) {
    const mlrt::ModelDescription& d = models.joint->modelDescription();
    // Index 1 is the second size: an input of [1, 1024, 1] gives 1024.
    g.jointEncoderWidth = dimension(feature(d.inputDescriptionsByName, "encoder_step"), 1);
    g.jointPredictionWidth = dimension(feature(d.inputDescriptionsByName, "decoder_step"), 1);
    if (const auto it = d.userDefined.find("vocab_size"); it != d.userDefined.end()) {
      std::int64_t value = 0;
      const std::string& text = it->second;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
      // The whole text must be one positive number. "1025" is taken, while "1025x", "0" or a
      // number beyond 64 bits leaves the field empty and so switches off the vocabulary checks.
      if (error == std::errc() && end == text.data() + text.size() && value > 0) g.tokenClasses = value;
    }
  }
  return g;
}

void AsrModelGeometry::check(const AsrModels& models, const ASRConfig& config) const {
  const auto fail = [](const std::string& message) { throw ASRError::incompatibleModels(message); };
  if (encoderOutput && jointEncoderWidth && !holds(*encoderOutput, *jointEncoderWidth)) {
    fail("the encoder gives frames of shape " + shapeText(*encoderOutput) + " but the joint network takes frames of " +
         std::to_string(*jointEncoderWidth) + " values");
  }
  // The widest size stands for the values per step, since the other sizes of one step are expected
  // to be 1.
  if (predictionOutput && jointPredictionWidth && widest(*predictionOutput) != *jointPredictionWidth) {
    fail("the prediction network gives " + std::to_string(widest(*predictionOutput)) +
         " values per step but the joint network takes " + std::to_string(*jointPredictionWidth));
  }
  if (stateWidth && *stateWidth != ASRConstants::decoderHiddenSize) {
    fail("the prediction network keeps " + std::to_string(*stateWidth) +
         " values per layer of state but the recognizer " + std::to_string(ASRConstants::decoderHiddenSize));
  }
  // Without the joint network's output width there is nothing to hold the vocabulary or the blank
  // against.
  if (!tokenClasses) return;
  // The vocabulary names every id before the blank, which is the last output.
  // Counted unsigned: the largest id a file may give has no signed successor.
  std::uint64_t vocabularySize = 0;
  for (const auto& [id, piece] : models.vocabulary) {
    // The size is the greatest id plus one, not the number of entries: ids 0, 1 and 3 give 4, and
    // the missing 2 is left for the loop below to find. Negative ids are passed over.
    if (id >= 0) vocabularySize = std::max(vocabularySize, static_cast<std::uint64_t>(id) + 1);
  }
  const std::string vocabulary = "the vocabulary of " + detail::modelSetName(models.joint.get(), models.version);
  // One output belongs to the blank, so a width of 1025 leaves 1024 tokens, 0 to 1023.
  const std::int64_t tokens = *tokenClasses - 1;
  if (vocabularySize != static_cast<std::uint64_t>(tokens)) {
    fail(vocabulary + " has " + std::to_string(vocabularySize) + " tokens but the joint network's output is " +
         std::to_string(*tokenClasses) + " wide (" + std::to_string(tokens) + " tokens and the blank)");
  }
  // A gap lies at or below the vocabulary's count of pieces, so the walk is short.
  for (std::int64_t id = 0; id < tokens; ++id) {
    if (models.vocabulary.count(id)) continue;
    fail(vocabulary + " names no token " + std::to_string(id) +
         ", which the joint network can give (it gives tokens 0 to " + std::to_string(tokens - 1) + ")");
  }
  // A CTC-only family is not decoded with the TDT settings, so their blank id is not compared.
  if (models.version.isCtcOnly()) return;
  const std::int64_t blankId = WindowPipeline::decoderConfig(config, models.version).tdtConfig.blankId;
  if (blankId != *tokenClasses - 1) {
    fail("the joint network's output is " + std::to_string(*tokenClasses) + " wide, so its blank is token " +
         std::to_string(*tokenClasses - 1) + ", but the decoder's blank id is " + std::to_string(blankId));
  }
}

}  // namespace vocalith
