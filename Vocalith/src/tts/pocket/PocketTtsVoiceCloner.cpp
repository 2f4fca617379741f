/*
 * Turns a voice recording into the conditioning rows that PocketTTS uses as a prompt, and keeps
 * such prompts in files. Both cloneVoice forms end in encode; the file form first converts the
 * audio to mono float samples at the model's rate. encode checks the length, pads to whole frames,
 * runs the encoder and keeps a bounded number of rows. save and load use the same headerless
 * layout of little-endian floats, so the row count is worked out from the file size.
 */
#include "vocalith/tts/pocket/PocketTtsVoiceCloner.hpp"

#include <cstdio>
#include <cstring>

#include "mlrt/FeatureProvider.hpp"
#include "mlrt/Model.hpp"
#include "support/whole_file.hpp"
#include "vocalith/audio/AudioConverter.hpp"
#include "vocalith/foundation/AssetDownloader.hpp"
#include "vocalith/foundation/ErrorDescription.hpp"
#include "vocalith/tts/pocket/PocketTTSError.hpp"
#include "vocalith/tts/pocket/PocketTtsConstants.hpp"

namespace fs = std::filesystem;

namespace vocalith {
namespace {

std::string oneDecimal(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

const std::string kNoConditioning = "Failed to get conditioning output from encoder";

}  // namespace

const AppLogger& PocketTtsVoiceCloner::logger() {
  static const AppLogger instance("PocketTtsVoiceCloner");
  return instance;
}

std::vector<float> PocketTtsVoiceCloner::loadAudio(const fs::path& url) {
  const std::optional<AudioFormat> format =
      AudioFormat::make(AudioCommonFormat::pcmFormatFloat32, sampleRate, 1, false);
  if (!format) throw PocketTTSError::processingFailed("Failed to create target audio format");
  try {
    const AudioConverter converter(*format, false);
    std::vector<float> samples = converter.resampleAudioFile(url);
    if (samples.empty()) throw PocketTTSError::processingFailed("Audio file contains no samples");
    return samples;
  } catch (...) {
    // Also catches the "no samples" error thrown just above, whose text then appears inside this
    // message. Callers thus get one error type for any failure in the conversion.
    throw PocketTTSError::processingFailed("Failed to load audio file: " + errorDescription(std::current_exception()));
  }
}

// The samples must already be mono at sampleRate, since nothing is resampled here and the duration
// is worked out from that rate.
PocketTtsVoiceData PocketTtsVoiceCloner::encode(std::span<const float> samples, const mlrt::Model& encoder) {
  const double duration = static_cast<double>(samples.size()) / static_cast<double>(sampleRate);
  // Both limits are inclusive: a recording exactly as long as either one is accepted.
  if (duration < minDuration) {
    throw PocketTTSError::processingFailed("Audio too short for voice cloning: " + oneDecimal(duration) +
                                           "s (minimum 1.0s required)");
  }
  if (duration > maxDuration) {
    throw PocketTTSError::processingFailed("Audio too long for voice cloning: " + oneDecimal(duration) +
                                           "s (maximum 30.0s allowed)");
  }
  // Rounds up to whole frames. If a frame were 1920 samples, 24000 samples would be 12.5 frames,
  // giving 13 frames and a padded length of 24960.
  const auto frames = (static_cast<std::int64_t>(samples.size()) + samplesPerFrame - 1) / samplesPerFrame;
  const std::int64_t padded = frames * samplesPerFrame;
  logger().info("Encoding " + std::to_string(padded) + " samples (" + oneDecimal(duration) + "s)");
  auto audio = mlrt::MultiArray::make({1, 1, padded}, mlrt::DataType::float32);
  float* values = audio->dataAs<float>();
  std::memcpy(values, samples.data(), samples.size() * sizeof(float));
  // Fills the rest of the last frame with silence, so the encoder never sees unset values. Nothing
  // is written when the samples already end on a frame boundary.
  std::fill(values + samples.size(), values + padded, 0.0f);
  const auto output = encoder.prediction(mlrt::DictionaryFeatureProvider({{"audio", audio}}));
  const auto conditioning = output->multiArray("conditioning");
  // Read as [1, L, D]: anything of another rank is not a conditioning output.
  if (!conditioning || conditioning->shape().size() < 3) throw PocketTTSError::processingFailed(kNoConditioning);
  const mlrt::Shape& shape = conditioning->shape();
  // The last two dimensions are taken from the end of the shape: the number of rows, then the
  // width of each.
  const std::int64_t length = shape[shape.size() - 2];
  const std::int64_t width = shape[shape.size() - 1];
  // A longer encoding is cut to its first rows, not refused. At a limit of 250, 300 frames become
  // 250. load, by contrast, rejects a file over the same limit.
  const std::int64_t rows = std::min<std::int64_t>(length, maxPromptFrames);
  logger().info("Encoded " + std::to_string(length) + " frames, using " + std::to_string(rows));
  // A voice row is 1024 values wide; other widths would be read past their end later.
  const std::int64_t wanted = rows * PocketTtsConstants::embeddingDim;
  // Also bounded by the real element count, so an array holding less than its shape promises is
  // refused before the copy.
  const std::int64_t available = std::min<std::int64_t>(rows * width, conditioning->count());
  if (width != PocketTtsConstants::embeddingDim || available != wanted) {
    throw PocketTTSError::processingFailed("Conditioning extraction mismatch: got " + std::to_string(available) +
                                           ", expected " + std::to_string(wanted));
  }
  PocketTtsVoiceData voice;
  voice.audioPrompt.resize(static_cast<std::size_t>(wanted));
  // A plain copy is right only for packed float32 values. Other types or layouts go through
  // value(i), which is slower but is read in logical order and converted to float.
  if (conditioning->dataType() == mlrt::DataType::float32 && conditioning->isContiguous()) {
    std::memcpy(voice.audioPrompt.data(), conditioning->data(), voice.audioPrompt.size() * sizeof(float));
  } else {
    for (std::int64_t i = 0; i < wanted; ++i)
      voice.audioPrompt[static_cast<std::size_t>(i)] = static_cast<float>(conditioning->value(i));
  }
  voice.promptLength = rows;
  return voice;
}

PocketTtsVoiceData PocketTtsVoiceCloner::cloneVoice(const fs::path& url, const mlrt::Model& encoder) {
  const std::vector<float> samples = loadAudio(url);
  return encode(samples, encoder);
}

PocketTtsVoiceData PocketTtsVoiceCloner::cloneVoice(std::span<const float> samples, const mlrt::Model& encoder) {
  return encode(samples, encoder);
}

// Writes the values alone; promptLength is not stored because load recovers it from the size.
void PocketTtsVoiceCloner::save(const PocketTtsVoiceData& voice, const fs::path& url) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(voice.audioPrompt.size() * 4);
  for (const float value : voice.audioPrompt) {
    std::uint32_t word = 0;
    std::memcpy(&word, &value, 4);
    // Lowest byte first, whatever the host's byte order. 1.0f is the word 0x3F800000 and is
    // written as 00 00 80 3F.
    for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<std::uint8_t>(word >> (8 * b)));
  }
  AssetDownloader::writeDataAtomically(bytes, url);
  logger().info("Saved voice to " + url.filename().string() + " (" + std::to_string(bytes.size() / 1024) + " KB)");
}

PocketTtsVoiceData PocketTtsVoiceCloner::load(const fs::path& url) {
  support::whole_file read = support::read_whole_file(url, maxVoiceFileBytes);
  // Tested before the general failure so that a file that will not open gets its own message.
  if (read.problem == support::file_problem::cannot_open) {
    throw fs::filesystem_error("cannot open voice file", url, read.error_code());
  }
  if (!read) throw fs::filesystem_error("cannot read voice file: " + read.reason(), url, read.error_code());
  const std::string bytes = std::move(read.bytes);
  const std::size_t values = bytes.size() / 4;
  const auto width = static_cast<std::size_t>(PocketTtsConstants::embeddingDim);
  // The file must hold at least one row and no partial row, since a remainder would leave the row
  // count undefined.
  if (values == 0 || values % width != 0) {
    throw PocketTTSError::processingFailed("Invalid voice file size: " + std::to_string(bytes.size()) +
                                           " bytes (not divisible by embedding dim 1024)");
  }
  const std::size_t rows = values / width;
  if (rows > static_cast<std::size_t>(maxPromptFrames)) {
    throw PocketTTSError::processingFailed("Voice file too large: " + std::to_string(rows) + " frames (max 250)");
  }
  PocketTtsVoiceData voice;
  voice.audioPrompt.resize(values);
  for (std::size_t i = 0; i < values; ++i) {
    std::uint32_t word = 0;
    // Reverses the byte order used by save. The cast to unsigned char matters: a byte such as 0x80
    // could otherwise widen as a negative number and set the higher bits of the word.
    for (int b = 0; b < 4; ++b)
      word |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i * 4 + static_cast<std::size_t>(b)]))
              << (8 * b);
    // Copies the bit pattern unchanged, so saved values come back exactly.
    std::memcpy(&voice.audioPrompt[i], &word, 4);
  }
  voice.promptLength = static_cast<std::int64_t>(rows);
  logger().info("Loaded voice from " + url.filename().string() + ": " + std::to_string(rows) + " frames (" +
                std::to_string(bytes.size() / 1024) + " KB)");
  return voice;
}

}  // namespace vocalith
