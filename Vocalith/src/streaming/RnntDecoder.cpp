/*
 * Turns encoder frames into token ids by greedy transducer decoding. For each frame, decode() runs
 * the decoder model on the last token and the recurrent state, hands its output and the frame to
 * the joint model, and repeats until that answers blankId or eouId or the symbol limit is reached.
 * state_ lives on between decode() calls, so consecutive chunks of one stream continue each other;
 * reset() starts afresh.
 */
#include "vocalith/streaming/RnntDecoder.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "ArrayHelpers.hpp"
#include "mlrt/FeatureProvider.hpp"
#include "mlrt/Model.hpp"
#include "vocalith/asr/ASRError.hpp"

namespace vocalith {
namespace {

mlrt::MultiArrayPtr requireOutput(const mlrt::FeatureProvider& output, const std::string& name) {
  auto array = output.multiArray(name);
  if (!array) throw RnntDecoderError::missingOutput(name);
  return array;
}

// Frame t of an encoder output [1, D, T] (its values row-major) as [1, D, 1].
mlrt::MultiArrayPtr frameVector(const detail::FloatView& encoderOutput, std::int64_t width, std::int64_t frames,
                                std::int64_t t) {
  auto frame = mlrt::MultiArray::make({1, width, 1}, mlrt::DataType::float32);
  float* out = frame->dataAs<float>();
  // With width 2 and 3 frames, frame 1 is read from indices 1 and 4.
  for (std::int64_t i = 0; i < width; ++i) out[i] = encoderOutput[static_cast<std::size_t>(i * frames + t)];
  return frame;
}

// The prediction network's output as the joint network takes it: its last
// time step when it has several.
mlrt::MultiArrayPtr decoderStep(const mlrt::MultiArrayPtr& decoderOutput) {
  const mlrt::Shape& shape = decoderOutput->shape();
  // With a single step, or a shape that is not three-dimensional, the same array is handed on
  // without a copy.
  if (shape.size() != 3 || shape[2] < 2) return decoderOutput;
  const std::int64_t width = shape[1], steps = shape[2];
  const detail::FloatView values(*decoderOutput);
  auto step = mlrt::MultiArray::make({1, width, 1}, mlrt::DataType::float32);
  float* out = step->dataAs<float>();
  for (std::int64_t i = 0; i < width; ++i) out[i] = values[static_cast<std::size_t>(i * steps + steps - 1)];
  return step;
}

}  // namespace

RnntDecoder::RnntDecoder(std::shared_ptr<const mlrt::Model> decoderModel, std::shared_ptr<const mlrt::Model> jointModel)
    : decoderModel_(std::move(decoderModel)), jointModel_(std::move(jointModel)) {
  reset();
}

void RnntDecoder::reset() {
  // New arrays rather than zeroing in place: a copy of the state taken
  // before (see State) keeps its values.
  state_.hState = mlrt::MultiArray::make({layers, 1, hiddenSize}, mlrt::DataType::float32);
  state_.cState = mlrt::MultiArray::make({layers, 1, hiddenSize}, mlrt::DataType::float32);
  // The first prediction of a stream has no token before it; blankId takes that place.
  state_.lastToken = blankId;
}

DecodeResult RnntDecoder::decode(const mlrt::MultiArray& encoderOutput, std::int64_t startFrame,
                                 std::optional<std::int64_t> validFrames) {
  DecodeResult result;
  const mlrt::Shape& shape = encoderOutput.shape();
  if (shape.size() != 3 || shape[0] < 1) return result;
  const std::int64_t width = shape[1], frames = shape[2];
  // Frames from validFrames on are not decoded; a value beyond the array is cut to its length.
  const std::int64_t end = validFrames ? std::min(*validFrames, frames) : frames;
  if (end <= startFrame) return result;
  const detail::FloatView values(encoderOutput);
  for (std::int64_t t = std::max<std::int64_t>(startFrame, 0); t < end; ++t) {
    const auto frame = frameVector(values, width, frames, t);
    // One frame can give several tokens. The limit moves on to the next frame even if the joint
    // model does not answer blankId.
    for (std::int64_t symbol = 0; symbol < maxSymbolsPerStep; ++symbol) {
      const auto decoded = decoderModel_->prediction(mlrt::DictionaryFeatureProvider({
          {"targets", detail::int32Scalar({1, 1}, state_.lastToken)},
          {"target_length", detail::int32Scalar({1}, 1)},
          {"h_in", state_.hState},
          {"c_in", state_.cState},
      }));
      const auto step = decoderStep(requireOutput(*decoded, "decoder"));
      const auto joint = jointModel_->prediction(mlrt::DictionaryFeatureProvider({
          {"encoder_step", frame},
          {"decoder_step", step},
      }));
      const auto tokenArray = requireOutput(*joint, "token_id");
      if (tokenArray->count() < 1) throw RnntDecoderError::missingOutput("token_id");
      const double tokenValue = tokenArray->value(0);
      // Written as a negated range so that NaN fails it too. It must come before the cast, which
      // is undefined for values outside int32.
      if (!(tokenValue >= 0 && tokenValue <= std::numeric_limits<std::int32_t>::max()) ||
          tokenValue != std::floor(tokenValue)) {
        throw ASRError::processingFailed("Joint decision output token_id is " + fmt::format("{}", tokenValue) +
                                         ", not a token id");
      }
      const auto token = static_cast<std::int32_t>(tokenValue);
      if (token == eouId) {
        result.eouDetected = true;
        // The tokens found so far are returned, the remaining frames are skipped, and state_ stays
        // as the last token left it.
        return result;
      }
      if (token == blankId) break;
      result.tokenIds.push_back(token);
      state_.lastToken = token;
      // The state moves on only with a token; after blankId the next frame is tried with the same
      // token and state. h_out has taken in the previous token, and the one just found goes in as
      // targets on the next run.
      state_.hState = requireOutput(*decoded, "h_out");
      state_.cState = requireOutput(*decoded, "c_out");
    }
  }
  return result;
}

}  // namespace vocalith
