/*
 * Decodes one chunk of encoder output into tokens with timestamps, confidences and durations. For
 * each step the joint network combines an encoder frame with the projection of the last token, and
 * its answer says which token to emit and how many frames to skip. Blanks only move the frame on,
 * while each emitted token is fed to the prediction network to renew the projection and the
 * recurrent state. After the main pass, the last chunk gets a short flush near its end. The last
 * token, projection and time jump are left in the caller's state, so chunks must be decoded in
 * order with the same state.
 */
#include "vocalith/asr/TdtDecoderV3.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "mlrt/Model.hpp"
#include "vocalith/asr/ASRConstants.hpp"
#include "vocalith/asr/ASRError.hpp"
#include "vocalith/asr/EncoderFrameView.hpp"
#include "vocalith/asr/ReusableJointInputProvider.hpp"
#include "vocalith/foundation/CancellationError.hpp"
#include "vocalith/foundation/LogCategory.hpp"
#include "vocalith/runtime/ANEMemoryUtils.hpp"
#include "vocalith/runtime/ModelRuntimeSupport.hpp"

namespace vocalith {
namespace {

// The prediction network's inputs, read from the state on every run so that
// a runtime that hands back new output arrays is followed too.
class PredictionInput final : public mlrt::FeatureProvider {
 public:
  PredictionInput(mlrt::MultiArrayPtr targets, mlrt::MultiArrayPtr targetLength, const TdtDecoderState& state)
      : targets_(std::move(targets)), targetLength_(std::move(targetLength)), state_(state) {}

  std::set<std::string> featureNames() const override { return {"targets", "target_length", "h_in", "c_in"}; }
  std::optional<mlrt::FeatureValue> featureValue(const std::string& name) const override {
    if (name == "targets") return mlrt::FeatureValue(targets_);
    if (name == "target_length") return mlrt::FeatureValue(targetLength_);
    if (name == "h_in") return mlrt::FeatureValue(state_.hiddenState);
    if (name == "c_in") return mlrt::FeatureValue(state_.cellState);
    return std::nullopt;
  }

 private:
  mlrt::MultiArrayPtr targets_;
  mlrt::MultiArrayPtr targetLength_;
  // Held by reference, so the state must outlive this provider.
  const TdtDecoderState& state_;
};

// Whether a model declares an output of exactly this shape, so that an
// output backing of that shape is accepted.
bool declaresOutputShape(const mlrt::Model& model, const std::string& name, const mlrt::Shape& shape) {
  const auto& outputs = model.modelDescription().outputDescriptionsByName;
  const auto it = outputs.find(name);
  // An output that is missing or has no array constraint counts as not matching, and then no
  // backing is offered for it.
  return it != outputs.end() && it->second.multiArrayConstraint && it->second.multiArrayConstraint->shape == shape;
}

void checkCancellation(const std::stop_token& stopToken) {
  if (stopToken.stop_requested()) throw CancellationError();
}

}  // namespace

TdtDecoderV3::TdtDecoderV3(ASRConfig decoderConfig)
    : logger(LogCategory::tdtDecoder), config(std::move(decoderConfig)) {}

TdtHypothesis TdtDecoderV3::decodeWithTimings(const mlrt::MultiArrayPtr& encoderOutput,
                                              std::int64_t encoderSequenceLength, std::int64_t actualAudioFrames,
                                              const mlrt::Model& decoderModel, const mlrt::Model& jointModel,
                                              TdtDecoderState& state, std::int64_t contextFrameAdjustment,
                                              bool isLastChunk, std::int64_t globalFrameOffset,
                                              std::stop_token stopToken) {
  const TdtConfig& tdt = config.tdtConfig;
  const std::int64_t blankId = tdt.blankId;

  TdtHypothesis hypothesis;
  hypothesis.decState = state;
  // Too short to decode: the result is empty and the caller's state is left untouched.
  if (encoderSequenceLength < 2) return hypothesis;

  const EncoderFrameView view(encoderOutput, encoderSequenceLength, config.encoderHiddenSize);

  std::int64_t t;
  // Picks the first frame. Without a time jump from an earlier chunk it is the context adjustment
  // alone. Otherwise the two are added and kept at 0 or above: a jump of 4 with an adjustment of
  // -6 starts at 0, and a jump of 3 with an adjustment of 10 starts at 13. When both are 0, the
  // start is fixed at 25.
  if (!state.timeJump) {
    t = contextFrameAdjustment;
  } else if (*state.timeJump == 0 && contextFrameAdjustment == 0) {
    t = 25;
  } else {
    t = std::max<std::int64_t>(0, *state.timeJump + contextFrameAdjustment);
  }
  // E is the end of the frames to decode, exclusive, and L is the last frame that may be read.
  const std::int64_t E = std::min(actualAudioFrames, encoderSequenceLength);
  const std::int64_t L = E - 1;
  if (t >= E) return hypothesis;

  // Every array of the call is made here; the steps below only rewrite them.
  const auto targets = makeMLMultiArray({1, 1}, mlrt::DataType::int32);
  const auto targetLength = makeMLMultiArray({1}, mlrt::DataType::int32);
  targetLength->setValue(0, 1);
  const auto encoderStep =
      ANEMemoryUtils::createAlignedArray({1, config.encoderHiddenSize, 1}, mlrt::DataType::float32, true);
  const auto decoderStep =
      ANEMemoryUtils::createAlignedArray({1, ASRConstants::decoderHiddenSize, 1}, mlrt::DataType::float32, true);
  const ReusableJointInputProvider jointInput(encoderStep, decoderStep);
  const auto tokenIdOut = makeMLMultiArray({1, 1, 1}, mlrt::DataType::int32);
  const auto tokenProbOut = makeMLMultiArray({1, 1, 1}, mlrt::DataType::float32);
  const auto durationOut = makeMLMultiArray({1, 1, 1}, mlrt::DataType::int32);
  const PredictionInput predictionInput(targets, targetLength, state);
  // The aligned array sets its own strides, so copyFrame is told the distance between hidden
  // values instead of assuming 1.
  const std::int64_t encoderStepStride = encoderStep->strides()[1];

  const mlrt::Shape stateShape = state.hiddenState->shape();
  // Both states are backed or neither is, so predict has a single case to handle.
  const bool backStates =
      declaresOutputShape(decoderModel, "h_out", stateShape) && declaresOutputShape(decoderModel, "c_out", stateShape);
  const mlrt::Shape scalarShape{1, 1, 1};
  const bool backTokenId = declaresOutputShape(jointModel, "token_id", scalarShape);
  const bool backTokenProb = declaresOutputShape(jointModel, "token_prob", scalarShape);
  const bool backDuration = declaresOutputShape(jointModel, "duration", scalarShape);
  // The options of each network, made once: the backings only change when a
  // runtime hands back new state arrays.
  mlrt::PredictionOptions decoderOptions = modelInference.predictionOptions;
  mlrt::PredictionOptions jointOptions = modelInference.predictionOptions;
  // Backings copied from the shared options could belong to other arrays, so each network starts
  // with none.
  decoderOptions.outputBackings.clear();
  jointOptions.outputBackings.clear();
  if (backTokenId) jointOptions.outputBackings["token_id"] = tokenIdOut;
  if (backTokenProb) jointOptions.outputBackings["token_prob"] = tokenProbOut;
  if (backDuration) jointOptions.outputBackings["duration"] = durationOut;

  // Runs the prediction network on one token; the new states land in the
  // state's arrays. Returns the token's projection.
  const auto predict = [&](std::int64_t token) -> mlrt::MultiArrayPtr {
    // Each call moves the recurrent state on by one token, so it must run once per emitted token
    // and not for blanks. With backings, the same arrays serve as the state's input and output.
    targets->setValue(0, static_cast<double>(token));
    if (backStates) {
      auto& h = decoderOptions.outputBackings["h_out"];
      auto& c = decoderOptions.outputBackings["c_out"];
      // update may have replaced the state's arrays after the previous run, in which case the
      // backing has to follow them.
      if (h != state.hiddenState) h = state.hiddenState;
      if (c != state.cellState) c = state.cellState;
    }
    const mlrt::FeatureProviderPtr output = decoderModel.prediction(predictionInput, decoderOptions);
    state.update(*output);
    mlrt::MultiArrayPtr projection = output->multiArray("decoder");
    if (!projection) throw ASRError::processingFailed("Invalid decoder output");
    return projection;
  };

  struct JointAnswer {
    std::int64_t token;
    float confidence;
    std::int64_t duration;
  };
  // prepareStep must have filled decoderStep first, as only the encoder half of the input is
  // written here. The duration output is an index into the configured bins: with bins {0, 1, 2, 3,
  // 4}, index 2 means a skip of 2 frames.
  const auto joint = [&](std::int64_t frame) -> JointAnswer {
    if (jointStepObserver) jointStepObserver(frame);
    view.copyFrame(frame, encoderStep->dataAs<float>(), encoderStepStride);
    const mlrt::FeatureProviderPtr output = jointModel.prediction(jointInput, jointOptions);
    const mlrt::MultiArrayPtr tokenId = output->multiArray("token_id");
    if (!tokenId) throw ASRError::processingFailed("Joint decision output missing token_id");
    const mlrt::MultiArrayPtr tokenProb = output->multiArray("token_prob");
    if (!tokenProb) throw ASRError::processingFailed("Joint decision output missing token_prob");
    const mlrt::MultiArrayPtr duration = output->multiArray("duration");
    if (!duration) throw ASRError::processingFailed("Joint decision output missing duration");
    if (tokenId->count() != 1 || tokenProb->count() != 1 || duration->count() != 1) {
      throw ASRError::processingFailed("Joint decision returned unexpected tensor shapes");
    }
    // Token ids run from 0 to the blank, the last of the joint's classes.
    const double tokenValue = tokenId->value(0);
    // The negated form also rejects NaN, for which every comparison is false. It has to come
    // before the cast, since converting an out-of-range double to an integer is undefined.
    if (!(tokenValue >= 0 && tokenValue <= static_cast<double>(blankId)) || tokenValue != std::floor(tokenValue)) {
      throw ASRError::processingFailed("Joint decision output token_id is " + fmt::format("{}", tokenValue) +
                                       ", outside the token ids 0 to " + std::to_string(blankId));
    }
    const auto token = static_cast<std::int64_t>(tokenValue);
    const auto probability = static_cast<float>(tokenProb->value(0));
    const double binValue = duration->value(0);
    const auto bins = static_cast<double>(tdt.durationBins.size());
    if (!(binValue >= 0 && binValue < bins) || binValue != std::floor(binValue)) {
      throw ASRError::processingFailed("Duration bin index out of range: " + fmt::format("{}", binValue));
    }
    const auto bin = static_cast<std::int64_t>(binValue);
    // A probability that is not finite counts as 0, which keeps the summed score finite.
    const float confidence = std::isfinite(probability) ? std::min(std::max(probability, 0.0f), 1.0f) : 0.0f;
    return {token, confidence, tdt.durationBins[static_cast<std::size_t>(bin)]};
  };

  std::optional<std::int64_t> runningLastToken = state.lastToken;
  std::int64_t symbolsAtFrame = 0;  // n
  std::int64_t symbolFrame = -1;    // e
  std::int64_t emittedCount = 0;
  // Where and with which skip the last token was emitted (for the final flush).
  std::int64_t lastEmissionFrame = -1;
  std::int64_t lastEmissionSkip = -1;

  mlrt::MultiArrayPtr cachedProjection;
  // At the very start there is no token to feed, so the blank primes the network. Otherwise the
  // projection kept in the state is used, and if that is empty prepareStep makes one.
  if (!state.lastToken && !state.predictorOutput) {
    mlrt::MultiArrayPtr projection = predict(blankId);
    state.predictorOutput = projection;
    cachedProjection = std::move(projection);
  } else {
    cachedProjection = state.predictorOutput;
  }

  // Without a cached projection the last token is fed once more. Its
  // projection then serves the rest of this call (the state does not keep
  // it): feeding the token again on every flush step would move the
  // prediction network on as if it had been repeated.
  const auto prepareStep = [&] {
    if (!cachedProjection) cachedProjection = predict(runningLastToken.value_or(blankId));
    modelInference.prepareDecoderStep(*cachedProjection, decoderStep);
  };

  const auto emit = [&](const JointAnswer& answer, std::int64_t timestamp, std::int64_t duration) {
    hypothesis.ySequence.push_back(answer.token);
    hypothesis.score += answer.confidence;
    // Timestamps count from the start of the whole recording's frames: offset 100 and frame 7 give
    // 107.
    hypothesis.timestamps.push_back(globalFrameOffset + timestamp);
    hypothesis.tokenConfidences.push_back(answer.confidence);
    hypothesis.tokenDurations.push_back(duration);
    hypothesis.lastToken = answer.token;
    runningLastToken = answer.token;
    // Must follow every emitted token, so that the next joint run is conditioned on it.
    mlrt::MultiArrayPtr projection = predict(answer.token);
    state.predictorOutput = projection;
    cachedProjection = std::move(projection);
  };

  // Main pass.
  while (t < E) {
    if (stopToken.stop_requested()) throw CancellationError();
    prepareStep();
    JointAnswer answer = joint(std::min(t, L));
    std::int64_t skip;
    // A blank moves on by at least one frame, or the pass would not end. A token of duration 0 may
    // stay, so that another can follow on the same frame, but the second one there is pushed on.
    // At frame 10, the first such token keeps t at 10 and the next moves it to 11.
    if (answer.token == blankId) {
      skip = std::max<std::int64_t>(answer.duration, 1);
    } else if (answer.duration == 0 && t == symbolFrame) {
      skip = 1;
    } else {
      skip = answer.duration;
    }
    std::int64_t next = t + skip;

    // Blanks leave the projection as it is, so this loop reruns only the joint network on later
    // frames. A blank of duration 2 at frame 10 leads straight to frame 12.
    while (next < E && answer.token == blankId) {
      t = next;
      checkCancellation(stopToken);
      answer = joint(std::min(t, L));
      skip = answer.token == blankId ? std::max<std::int64_t>(answer.duration, 1) : answer.duration;
      next = t + skip;
    }

    // An answer whose skip reaches the end is not emitted by this pass, whether it is a blank or a
    // token.
    if (next >= E) {
      t = next;
      break;
    }
    // With a cap of 100, the 101st token is not emitted and ends the pass.
    if (++emittedCount > tdt.maxTokensPerChunk) {
      t = next;
      break;
    }
    emit(answer, t, skip);
    lastEmissionFrame = t;
    lastEmissionSkip = skip;

    // symbolFrame remembers the frame of the latest first token, and symbolsAtFrame counts the
    // tokens emitted there.
    if (t == symbolFrame) {
      ++symbolsAtFrame;
      if (symbolsAtFrame < tdt.maxSymbolsPerStep) {
        t = next;
        continue;
      }
    } else if (tdt.maxSymbolsPerStep > 1) {
      symbolFrame = t;
      symbolsAtFrame = 1;
      t = next;
      continue;
    }
    // Reached when the frame has used up its symbols or the limit allows no more than one. The
    // count starts afresh and the pass goes one frame beyond next, so a next of 50 leads to 51.
    symbolsAtFrame = 0;
    symbolFrame = -1;
    // On the last frame min(L, next + 1) would not move on, and the same
    // token would be emitted again until the token cap: the pass ends instead.
    const std::int64_t advanced = std::min(L, next + 1);
    t = advanced > t ? advanced : next + 1;
  }
  const std::int64_t endIndex = t;

  // Looks for tokens still pending at the end of the audio. A limit below 1 must be kept out,
  // because remaining is tested for zero only after it has been decremented.
  if (isLastChunk && tdt.maxSymbolsPerStep >= 1) {
    std::int64_t tau = endIndex;
    const std::int64_t C = view.count;
    std::int64_t blanks = 0;
    std::int64_t k = 0;
    std::int64_t remaining = tdt.maxSymbolsPerStep;
    while (blanks < tdt.consecutiveBlankLimit) {
      checkCancellation(stopToken);
      prepareStep();
      // Successive steps rotate through the current position, the last frame and the one before
      // it, all held inside the view. With C and E at 125 and tau at 126, the frames are 124, 124
      // and 123.
      const std::array<std::int64_t, 3> frames = {std::min(C - 1, tau), std::min(C - 1, L),
                                                  std::min(C - 1, std::max<std::int64_t>(0, E - 2))};
      const std::int64_t frame = frames[static_cast<std::size_t>(k % 3)];
      const JointAnswer answer = joint(frame);
      // A duration-0 token that repeats the one just emitted at this frame
      // would be emitted again on every remaining step: it counts as a blank.
      const bool repeat = answer.duration == 0 && runningLastToken == answer.token && frame == lastEmissionFrame &&
                          lastEmissionSkip == 0;
      if (answer.token == blankId || repeat) {
        ++blanks;
      } else {
        // The timestamp follows tau, capped at the last frame, and not the frame that was rotated
        // in.
        emit(answer, std::min(L, tau), answer.duration);
        lastEmissionFrame = frame;
        lastEmissionSkip = answer.duration;
        blanks = 0;
      }
      // Moves by at least one frame per step but stops at E.
      tau = std::min(E, tau + std::max<std::int64_t>(answer.duration, 1));
      ++k;
      // Each step uses up the budget, blanks included, so the flush ends even if the blank limit
      // is not reached.
      if (--remaining == 0) break;
    }
  }

  if (isLastChunk) state.predictorOutput.reset();
  state.lastToken = runningLastToken;
  // After a boundary token the projection is not carried over, so the next call feeds that token
  // again through prepareStep.
  if (runningLastToken && ASRConstants::isBoundaryToken(*runningLastToken)) state.predictorOutput.reset();
  if (isLastChunk) {
    state.timeJump.reset();
  } else {
    // Carries over how far the pass ran beyond this chunk: with E at 125, a skip of 4 from frame
    // 123 ends at 127 and leaves 2. The value is negative if the token cap stopped the pass early.
    state.timeJump = endIndex - E;
  }
  // The hypothesis copied the state at the start, and update may have put new arrays into it
  // since, so the two handles are renewed.
  if (hypothesis.decState) {
    hypothesis.decState->hiddenState = state.hiddenState;
    hypothesis.decState->cellState = state.cellState;
  }
  return hypothesis;
}

}  // namespace vocalith
