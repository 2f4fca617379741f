// Text to the token ids of a CTC model's vocabulary, through the BPE
// tokenizer in the model folder's "tokenizer.json". Immutable once made; may
// be shared between threads.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vocalith/foundation/Error.hpp"
#include "vocalith/vocabulary/BpeTokenizer.hpp"
#include "vocalith/vocabulary/CtcModels.hpp"

namespace vocalith {

class CtcTokenizer {
 public:
  enum class ErrorKind { tokenizerNotFound, missingFile, initializationFailed, applicationSupportNotFound };
  class Error : public ErrorInfo<Error, ErrorKind> {
   public:
    static Error tokenizerNotFound(std::filesystem::path folder) {
      return make(Kind::tokenizerNotFound, [&](Error& e) { e.folder_ = std::move(folder); });
    }
    static Error missingFile(std::string name, std::filesystem::path folder) {
      return make(Kind::missingFile, [&](Error& e) {
        e.name_ = std::move(name);
        e.folder_ = std::move(folder);
      });
    }
    // `underlying` is the caught error (std::current_exception()).
    static Error initializationFailed(std::exception_ptr underlying) {
      return make(Kind::initializationFailed, [&](Error& e) { e.underlying_ = std::move(underlying); });
    }
    static Error applicationSupportNotFound() { return make(Kind::applicationSupportNotFound); }

    const std::filesystem::path& folder() const { return folder_; }  // tokenizerNotFound, missingFile
    const std::string& name() const { return name_; }                // missingFile
    const std::exception_ptr& underlying() const { return underlying_; }
    std::string describe() const;

   private:
    using ErrorInfo::ErrorInfo;
    friend ErrorInfo;
    std::filesystem::path folder_;
    std::string name_;
    std::exception_ptr underlying_;
  };

  explicit CtcTokenizer(std::shared_ptr<const BpeTokenizer> bpeTokenizer) : bpeTokenizer_(std::move(bpeTokenizer)) {}

  // The folder's "tokenizer.json". Throws tokenizerNotFound, or
  // initializationFailed wrapping the BPE loader's error.
  static CtcTokenizer load(const std::filesystem::path& folder);
  // From defaultModelDirectory().
  static CtcTokenizer load();

  // The 110M variant's cache folder, whatever variant is in use. Throws
  // applicationSupportNotFound.
  static std::filesystem::path defaultModelDirectory();
  // The given variant's cache folder. Throws applicationSupportNotFound.
  static std::filesystem::path defaultModelDirectory(CtcModelVariant variant);

  std::vector<std::int64_t> encode(std::string_view text) const { return bpeTokenizer_->encode(text); }
  const BpeTokenizer& bpeTokenizer() const { return *bpeTokenizer_; }

 private:
  std::shared_ptr<const BpeTokenizer> bpeTokenizer_;
};

}  // namespace vocalith
