// Inverse text normalisation (spoken form to written form) through optional
// native functions that the hosting process may provide ("nemo_normalize" and
// its companions). They are looked up by name in the running program; when
// they are absent every operation returns its input unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "unilog/Log.hpp"
#include "vocalith/foundation/ASRResult.hpp"

namespace vocalith {

class TextNormalizer {
 public:
  // Finds a native function by name; null when absent.
  using SymbolLookup = std::function<void*(const char* name)>;

  // The process-wide instance, made on first use.
  static TextNormalizer& shared();

  // Looks the functions up in the running program's global symbols (the
  // program, its libraries and libraries loaded as global).
  TextNormalizer();
  explicit TextNormalizer(const SymbolLookup& lookup);

  // True when "nemo_normalize", "nemo_free_string" and "nemo_version" exist.
  bool isAvailable() const { return isNativeAvailable_; }

  std::string normalize(std::string_view text) const;
  // Sentence forms: texts holding a spoken-symbol word ("period", "dash",
  // "colon", "pipe", "slash", "dot", "plus", "hash", "percent", any case) first
  // have their runs of spaces collapsed and their ends trimmed.
  std::string normalizeSentence(std::string_view text) const;
  std::string normalizeSentence(std::string_view text, std::int32_t maxSpan) const;
  // The result with its text sentence-normalised; a changed text drops the
  // performance metrics (token timings are kept as they were).
  ASRResult normalize(const ASRResult& result) const;

  void addRule(std::string_view first, std::string_view second) const;
  bool removeRule(std::string_view text) const;
  void clearRules() const;
  std::int32_t ruleCount() const;
  std::optional<std::string> version() const;

  // The text with spaces collapsed and trimmed when it holds a spoken-symbol
  // word, else unchanged.
  static std::string prepareSpokenSymbols(std::string_view text);

 private:
  using TextFunction = char* (*)(const char*);
  using SpanFunction = char* (*)(const char*, std::int32_t);
  using FreeFunction = void (*)(char*);
  using VersionFunction = const char* (*)();
  using AddRuleFunction = void (*)(const char*, const char*);
  using RemoveRuleFunction = std::int32_t (*)(const char*);
  using ClearRulesFunction = void (*)();
  using RuleCountFunction = std::int32_t (*)();

  // Copies a returned text (invalid UTF-8 replaced) and frees it; none for null.
  std::optional<std::string> take(char* returned) const;
  std::string sentence(const std::string& prepared) const;

  unilog::Logger logger_;  // nothing is written through it
  bool isNativeAvailable_ = false;
  TextFunction nemoNormalize_ = nullptr;
  TextFunction nemoNormalizeSentence_ = nullptr;
  SpanFunction nemoNormalizeSentenceMaxSpan_ = nullptr;
  FreeFunction nemoFreeString_ = nullptr;
  AddRuleFunction nemoAddRule_ = nullptr;
  RemoveRuleFunction nemoRemoveRule_ = nullptr;
  ClearRulesFunction nemoClearRules_ = nullptr;
  RuleCountFunction nemoRuleCount_ = nullptr;
  VersionFunction nemoVersion_ = nullptr;
};

}  // namespace vocalith
