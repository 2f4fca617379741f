// Spells one word in phoneme symbols with a byte-level encoder and an
// autoregressive decoder that cover nine language variants. The two bundles,
// "MultilingualG2PEncoder.mlmodelc" and "MultilingualG2PDecoder.mlmodelc",
// come with the Kokoro model download into the Kokoro model folder
// (ttsCacheDirectory()/Models/kokoro); this model only loads them.
//
// Token scheme: ids 0 (start of the decoder), 1 (end of sequence) and 2 stand
// for no byte; byte value b has the id b + 3.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vocalith/foundation/AppLogger.hpp"
#include "vocalith/foundation/Error.hpp"

namespace mlrt {
class Model;
}

namespace vocalith {

// The language variants of the multilingual model. A plain value.
class MultilingualG2PLanguage {
 public:
  enum class Case : std::uint8_t {
    americanEnglish,      // "eng-us", voices af_, am_
    britishEnglish,       // "eng-uk", voices bf_, bm_
    spanish,              // "spa", voices ef_, em_
    french,               // "fra", voices ff_, fm_
    hindi,                // "hin", voices hf_, hm_
    italian,              // "ita", voices if_, im_
    japanese,             // "jpn", voices jf_, jm_
    brazilianPortuguese,  // "por-bz", voices pf_, pm_
    mandarinChinese,      // "cmn", voices zf_, zm_
  };
  static constexpr std::size_t caseCount = 9;

  static const MultilingualG2PLanguage americanEnglish;
  static const MultilingualG2PLanguage britishEnglish;
  static const MultilingualG2PLanguage spanish;
  static const MultilingualG2PLanguage french;
  static const MultilingualG2PLanguage hindi;
  static const MultilingualG2PLanguage italian;
  static const MultilingualG2PLanguage japanese;
  static const MultilingualG2PLanguage brazilianPortuguese;
  static const MultilingualG2PLanguage mandarinChinese;

  constexpr explicit MultilingualG2PLanguage(Case value) : value_(value) {}
  constexpr Case value() const { return value_; }

  // Every case, in the order above.
  static const std::array<MultilingualG2PLanguage, caseCount>& allCases();
  // An exact, case-sensitive match of a raw value.
  static std::optional<MultilingualG2PLanguage> fromRawValue(std::string_view rawValue);
  // The language of a voice id by its first two characters (language letter,
  // then f or m), compared exactly; none for anything else.
  static std::optional<MultilingualG2PLanguage> fromVoice(std::string_view voice);

  std::string_view rawValue() const;
  // "<" + raw value + ">: ", the text the model reads before the word.
  std::string inputPrefix() const;

  friend constexpr bool operator==(MultilingualG2PLanguage a, MultilingualG2PLanguage b) {
    return a.value_ == b.value_;
  }

 private:
  Case value_;
};

inline constexpr MultilingualG2PLanguage MultilingualG2PLanguage::americanEnglish{Case::americanEnglish};
inline constexpr MultilingualG2PLanguage MultilingualG2PLanguage::britishEnglish{Case::britishEnglish};
inline constexpr MultilingualG2PLanguage MultilingualG2PLanguage::spanish{Case::spanish};
inline constexpr MultilingualG2PLanguage MultilingualG2PLanguage::french{Case::french};
inline constexpr MultilingualG2PLanguage MultilingualG2PLanguage::hindi{Case::hindi};
inline constexpr MultilingualG2PLanguage MultilingualG2PLanguage::italian{Case::italian};
inline constexpr MultilingualG2PLanguage MultilingualG2PLanguage::japanese{Case::japanese};
inline constexpr MultilingualG2PLanguage MultilingualG2PLanguage::brazilianPortuguese{Case::brazilianPortuguese};
inline constexpr MultilingualG2PLanguage MultilingualG2PLanguage::mandarinChinese{Case::mandarinChinese};

enum class MultilingualG2PErrorKind { modelLoadFailed, encoderPredictionFailed, decoderPredictionFailed };

class MultilingualG2PError : public ErrorInfo<MultilingualG2PError, MultilingualG2PErrorKind> {
 public:
  static MultilingualG2PError modelLoadFailed(std::string message) {
    return make(Kind::modelLoadFailed, [&](MultilingualG2PError& e) { e.message_ = std::move(message); });
  }
  static MultilingualG2PError encoderPredictionFailed() { return make(Kind::encoderPredictionFailed); }
  static MultilingualG2PError decoderPredictionFailed() { return make(Kind::decoderPredictionFailed); }

  const std::string& message() const { return message_; }  // modelLoadFailed
  std::string describe() const;

 private:
  using ErrorInfo::ErrorInfo;
  friend ErrorInfo;
  std::string message_;
};

// Thread safety: every operation takes the object's own mutex, so they run one
// at a time; phonemize holds it for the whole word, so one word's encoder and
// decoder runs never interleave with another caller's.
class MultilingualG2PModel {
 public:
  static constexpr std::int32_t padTokenId = 0;  // the decoder's start token
  static constexpr std::int32_t eosTokenId = 1;
  static constexpr std::int32_t byteOffset = 3;  // model id = UTF-8 byte + 3
  static constexpr int maxDecodeSteps = 128;     // most ids generated for one word

  // Both models empty.
  MultilingualG2PModel();
  ~MultilingualG2PModel();
  MultilingualG2PModel(const MultilingualG2PModel&) = delete;
  MultilingualG2PModel& operator=(const MultilingualG2PModel&) = delete;

  // The process's one instance, made on first use.
  static MultilingualG2PModel& shared();

  // Subsystem "com.vocalith.tts", category "MultilingualG2PModel".
  const AppLogger& logger() const { return logger_; }

  std::shared_ptr<mlrt::Model> encoder() const;
  void setEncoder(std::shared_ptr<mlrt::Model> model);
  std::shared_ptr<mlrt::Model> decoder() const;
  void setDecoder(std::shared_ptr<mlrt::Model> model);

  // The word's phonemes, one user-perceived character each, spaces and tabs
  // left out; none when the model has no answer (nothing decoded, or bytes
  // that are not UTF-8). Loads the models first: a load failure is passed on,
  // or, when the environment holds "CI" (any value), logged as a warning and
  // answered with none. Throws MultilingualG2PError for failed predictions,
  // the runtime's errors for arrays it cannot make, and the cache root's error.
  std::optional<std::vector<std::string>> phonemize(std::string_view word, MultilingualG2PLanguage language);

  // Loads both bundles from the Kokoro model folder on the CPU unless both are
  // loaded. Throws the cache root's error, MultilingualG2PError::modelLoadFailed
  // for a missing bundle (the encoder is looked for first), and the runtime's
  // load errors as they are. An encoder loaded before a failing decoder stays.
  void loadModels();
  // loadModels() and nothing more.
  void ensureModelsLoaded();

 private:
  void loadModelsLocked();

  AppLogger logger_;
  mutable std::mutex mutex_;
  std::shared_ptr<mlrt::Model> encoder_;
  std::shared_ptr<mlrt::Model> decoder_;
};

}  // namespace vocalith

template <>
struct std::hash<vocalith::MultilingualG2PLanguage> {
  std::size_t operator()(vocalith::MultilingualG2PLanguage language) const noexcept {
    return std::hash<std::uint8_t>()(static_cast<std::uint8_t>(language.value()));
  }
};
