// Spells one English word in phoneme strings with a character-level encoder
// and an autoregressive decoder, driven by the token table "g2p_vocab.json".
// The table and the bundles "G2PEncoder.mlmodelc" and "G2PDecoder.mlmodelc"
// come with the Kokoro model download into the Kokoro model folder
// (ttsCacheDirectory()/Models/kokoro); this model only reads them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vocalith/foundation/AppLogger.hpp"
#include "vocalith/foundation/Error.hpp"

namespace mlrt {
class Model;
}

namespace vocalith {

// Thread safety: every operation takes the object's own mutex, so they run one
// at a time; phonemize holds it for the whole word.
class G2PModel {
 public:
  enum class G2PModelErrorKind { vocabLoadFailed, modelLoadFailed, encoderPredictionFailed, decoderPredictionFailed };
  class G2PModelError : public ErrorInfo<G2PModelError, G2PModelErrorKind> {
   public:
    static G2PModelError vocabLoadFailed(std::string message) {
      return make(Kind::vocabLoadFailed, [&](G2PModelError& e) { e.message_ = std::move(message); });
    }
    static G2PModelError modelLoadFailed(std::string message) {
      return make(Kind::modelLoadFailed, [&](G2PModelError& e) { e.message_ = std::move(message); });
    }
    static G2PModelError encoderPredictionFailed() { return make(Kind::encoderPredictionFailed); }
    static G2PModelError decoderPredictionFailed() { return make(Kind::decoderPredictionFailed); }

    const std::string& message() const { return message_; }  // the two load failures
    std::string describe() const;

   private:
    using ErrorInfo::ErrorInfo;
    friend ErrorInfo;
    std::string message_;
  };

  // One user-perceived character (NFC) to its input token.
  using GraphemeMap = std::unordered_map<std::string, std::int32_t>;
  // An output token to its phoneme string.
  using PhonemeMap = std::unordered_map<std::int32_t, std::string>;

  static constexpr int maxDecodeSteps = 64;
  // The largest token table read; the model's holds a few kilobytes.
  static constexpr std::uint64_t maxTableBytes = 16u << 20;

  // Nothing loaded; the special ids 1 (begin), 2 (end) and 3 (unknown).
  G2PModel();
  ~G2PModel();
  G2PModel(const G2PModel&) = delete;
  G2PModel& operator=(const G2PModel&) = delete;

  // The process's one instance, made on first use.
  static G2PModel& shared();

  // Subsystem "com.vocalith.tts", category "G2PModel".
  const AppLogger& logger() const { return logger_; }

  std::optional<GraphemeMap> graphemeToId() const;
  void setGraphemeToId(std::optional<GraphemeMap> map);
  std::optional<PhonemeMap> idToPhoneme() const;
  void setIdToPhoneme(std::optional<PhonemeMap> map);
  std::int32_t bosTokenId() const;
  void setBosTokenId(std::int32_t id);
  std::int32_t eosTokenId() const;
  void setEosTokenId(std::int32_t id);
  std::int32_t unkTokenId() const;
  void setUnkTokenId(std::int32_t id);
  std::shared_ptr<mlrt::Model> encoder() const;
  void setEncoder(std::shared_ptr<mlrt::Model> model);
  std::shared_ptr<mlrt::Model> decoder() const;
  void setDecoder(std::shared_ptr<mlrt::Model> model);

  // The word's phonemes, each an entry of the table (possibly several
  // characters); none when nothing but special or unmapped ids was decoded.
  // Loads the table and models first: a load failure is passed on, or, when
  // the environment holds "CI" (any value), logged as a warning and answered
  // with none. Throws G2PModelError for failed predictions.
  std::optional<std::vector<std::string>> phonemize(std::string_view word);

  // Reads the token table and loads both bundles on the CPU unless the table
  // and both models are there. Throws the cache root's error, G2PModelError
  // (a missing table, one that cannot be read: not a regular file, over
  // maxTableBytes; its shape, a missing bundle), the JSON parser's error and
  // the runtime's load errors. What was read or
  // loaded before a failure stays.
  void loadModels();

 private:
  void loadModelsLocked();
  template <typename T>
  T read(const T& field) const {
    std::lock_guard lock(mutex_);
    return field;
  }
  template <typename T>
  void write(T& field, T value) {
    std::lock_guard lock(mutex_);
    field = std::move(value);
  }

  AppLogger logger_;
  mutable std::mutex mutex_;
  std::optional<GraphemeMap> graphemeToId_;
  std::optional<PhonemeMap> idToPhoneme_;
  std::int32_t bosTokenId_ = 1;
  std::int32_t eosTokenId_ = 2;
  std::int32_t unkTokenId_ = 3;
  std::shared_ptr<mlrt::Model> encoder_;
  std::shared_ptr<mlrt::Model> decoder_;
};

}  // namespace vocalith
