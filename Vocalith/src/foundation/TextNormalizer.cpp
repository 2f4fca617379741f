/*
 * Rewrites text through a set of C functions that may or may not be linked into the running
 * program. The constructor looks them up by name once. Three of them are required, and without
 * them the sentence methods hand their input back unchanged. The others are optional, and each
 * call checks its own pointer, falling back from the span variant to the sentence variant to plain
 * normalisation. Strings returned by the normalising functions pass through take, which copies
 * them as valid UTF-8 and gives them back to the library to free.
 */
#include "vocalith/foundation/TextNormalizer.hpp"

#include <dlfcn.h>
#include <unicode/unistr.h>

#include <array>
#include <vector>

#include "vocalith/foundation/LogCategory.hpp"

namespace vocalith {
namespace {

// Lower case, because isSpokenSymbolWord lower-cases its input before comparing. The longest word,
// "percent", has 7 letters, and that is the length limit there; a longer entry needs a higher
// limit.
constexpr std::array<std::string_view, 9> kSpokenSymbolWords = {"period", "dash", "colon", "pipe",   "slash",
                                                                "dot",    "plus", "hash",  "percent"};

bool isSpokenSymbolWord(std::string_view word) {
  // The words are ASCII, so ASCII lower-casing decides membership exactly.
  if (word.size() > 7) return false;
  // The whole piece must match, so "Dash" counts but "dash," does not.
  std::string lower(word);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view w : kSpokenSymbolWords) {
    if (w == lower) return true;
  }
  return false;
}

std::string validUtf8(const char* text) {
  std::string out;
  // The round trip through UTF-16 replaces ill-formed sequences with U+FFFD.
  icu::UnicodeString::fromUTF8(text).toUTF8String(out);
  return out;
}

template <class F>
F symbol(const TextNormalizer::SymbolLookup& lookup, const char* name) {
  // Nothing checks the type: F must match the real signature of the C function. A null lookup
  // result stays null, and callers test for that.
  return reinterpret_cast<F>(lookup(name));
}

TextNormalizer::SymbolLookup runningProgram() {
  void* handle = ::dlopen(nullptr, RTLD_NOW);  // never closed: the functions stay in use
  if (!handle) return [](const char*) -> void* { return nullptr; };
  // The lookup covers the program itself and the libraries loaded with it, so the functions can be
  // linked in either way.
  return [handle](const char* name) { return ::dlsym(handle, name); };
}

}  // namespace

TextNormalizer& TextNormalizer::shared() {
  static TextNormalizer instance;
  return instance;
}

TextNormalizer::TextNormalizer() : TextNormalizer(runningProgram()) {}

TextNormalizer::TextNormalizer(const SymbolLookup& lookup)
    : logger_(std::string(LogSubsystem::plain), std::string(LogCategory::textNormalizer)) {
  const auto normalize = symbol<TextFunction>(lookup, "nemo_normalize");
  const auto freeString = symbol<FreeFunction>(lookup, "nemo_free_string");
  const auto version = symbol<VersionFunction>(lookup, "nemo_version");
  // All three or nothing: text that cannot be freed must not be requested. Returning here leaves
  // every pointer and isNativeAvailable_ untouched.
  if (!normalize || !freeString || !version) return;
  nemoNormalize_ = normalize;
  nemoFreeString_ = freeString;
  nemoVersion_ = version;
  // From here on a missing function is allowed; its pointer is simply null.
  nemoNormalizeSentence_ = symbol<TextFunction>(lookup, "nemo_normalize_sentence");
  nemoNormalizeSentenceMaxSpan_ = symbol<SpanFunction>(lookup, "nemo_normalize_sentence_with_max_span");
  nemoAddRule_ = symbol<AddRuleFunction>(lookup, "nemo_add_rule");
  nemoRemoveRule_ = symbol<RemoveRuleFunction>(lookup, "nemo_remove_rule");
  nemoClearRules_ = symbol<ClearRulesFunction>(lookup, "nemo_clear_rules");
  nemoRuleCount_ = symbol<RuleCountFunction>(lookup, "nemo_rule_count");
  isNativeAvailable_ = true;
}

// Takes over a string allocated by the library. The copy is made before the free, and `returned`
// must not be used afterwards. Null means the call gave no result.
std::optional<std::string> TextNormalizer::take(char* returned) const {
  if (!returned) return std::nullopt;
  std::string copy = validUtf8(returned);
  nemoFreeString_(returned);
  return copy;
}

// Reduces runs of spaces to one and drops spaces at both ends, but only if some piece is a spoken
// symbol word: "five  dash  six" becomes "five dash six", while "five  six" comes back as it is.
// Only U+0020 separates pieces; tabs and newlines stay inside them.
std::string TextNormalizer::prepareSpokenSymbols(std::string_view text) {
  std::vector<std::string_view> pieces;
  bool hasSymbolWord = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // find gives npos for the last piece, and min turns that into the end of the text.
    const std::size_t end = std::min(text.find(' ', pos), text.size());
    if (end > pos) {
      pieces.push_back(text.substr(pos, end - pos));
      hasSymbolWord = hasSymbolWord || isSpokenSymbolWord(pieces.back());
    }
    pos = end + 1;
  }
  if (!hasSymbolWord) return std::string(text);
  std::string joined;
  joined.reserve(text.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i) joined.push_back(' ');
    joined.append(pieces[i]);
  }
  return joined;
}

std::string TextNormalizer::normalize(std::string_view text) const {
  if (isNativeAvailable_ && nemoNormalize_ && nemoFreeString_) {
    // The temporary string supplies the terminating NUL that a string_view lacks, and it lives
    // until the call has returned.
    if (auto out = take(nemoNormalize_(std::string(text).c_str()))) return std::move(*out);
  }
  return std::string(text);
}

// Expects text already run through prepareSpokenSymbols. If the sentence function returns null,
// the prepared text is the result.
std::string TextNormalizer::sentence(const std::string& prepared) const {
  if (nemoNormalizeSentence_ && nemoFreeString_) {
    return take(nemoNormalizeSentence_(prepared.c_str())).value_or(prepared);
  }
  return normalize(prepared);
}

std::string TextNormalizer::normalizeSentence(std::string_view text) const {
  if (!isNativeAvailable_) return std::string(text);
  return sentence(prepareSpokenSymbols(text));
}

std::string TextNormalizer::normalizeSentence(std::string_view text, std::int32_t maxSpan) const {
  if (!isNativeAvailable_) return std::string(text);
  const std::string prepared = prepareSpokenSymbols(text);
  if (nemoNormalizeSentenceMaxSpan_ && nemoFreeString_) {
    return take(nemoNormalizeSentenceMaxSpan_(prepared.c_str(), maxSpan)).value_or(prepared);
  }
  // Without the span function maxSpan has no effect, and the text takes the same path as in the
  // overload without it.
  return sentence(prepared);
}

ASRResult TextNormalizer::normalize(const ASRResult& result) const {
  std::string text = normalizeSentence(result.text);
  // Unchanged text returns the result as it came; otherwise a new one is filled field by field.
  // The token timings are carried over as they are, so they still describe the tokens from before
  // normalisation. A field added to ASRResult has to be copied here too.
  if (text == result.text) return result;
  ASRResult out;
  out.text = std::move(text);
  out.confidence = result.confidence;
  out.duration = result.duration;
  out.processingTime = result.processingTime;
  out.tokenTimings = result.tokenTimings;
  out.ctcDetectedTerms = result.ctcDetectedTerms;
  out.ctcAppliedTerms = result.ctcAppliedTerms;
  return out;
}

// Does nothing when the library has no such function; the caller gets no sign of it.
void TextNormalizer::addRule(std::string_view first, std::string_view second) const {
  if (nemoAddRule_) nemoAddRule_(std::string(first).c_str(), std::string(second).c_str());
}

// False means either that the function is missing or that it returned 0.
bool TextNormalizer::removeRule(std::string_view text) const {
  return nemoRemoveRule_ && nemoRemoveRule_(std::string(text).c_str()) != 0;
}

void TextNormalizer::clearRules() const {
  if (nemoClearRules_) nemoClearRules_();
}

std::int32_t TextNormalizer::ruleCount() const { return nemoRuleCount_ ? nemoRuleCount_() : 0; }

std::optional<std::string> TextNormalizer::version() const {
  if (!isNativeAvailable_ || !nemoVersion_) return std::nullopt;
  const char* text = nemoVersion_();
  if (!text) return std::nullopt;
  // The version string is only copied and not handed to nemoFreeString_, unlike the strings that
  // go through take.
  return validUtf8(text);
}

}  // namespace vocalith
