#include "tts/kokoro/SpellOut.hpp"

#include "vocalith/tts/kokoro/SayAsInterpreter.hpp"

#include <unicode/locid.h>
#include <unicode/rbnf.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/UnicodeTextIcu.hpp"

namespace vocalith::ttstext {
namespace {

class SpellOutFormatter {
 public:
  SpellOutFormatter() {
    UErrorCode status = U_ZERO_ERROR;
    format_ = std::make_unique<icu::RuleBasedNumberFormat>(icu::URBNF_SPELLOUT, icu::Locale("en_US_POSIX"), status);
    if (U_FAILURE(status)) {
      // Without the rules no number can be spoken, so the process ends here instead of returning
      // an error.
      std::fprintf(stderr, "vocalith: the spell-out number rules are unavailable (%s)\n", u_errorName(status));
      std::abort();
    }
    format_->setMaximumFractionDigits(0);
    format_->setRoundingMode(icu::NumberFormat::kRoundDown);
  }

  icu::UnicodeString format(std::int64_t n) {
    icu::UnicodeString out;
    icu::FieldPosition ignored;
    // ICU formatters fill some caches lazily, even in their const operations,
    // so calls take turns.
    std::lock_guard lock(mutex_);
    format_->format(static_cast<int64_t>(n), out, ignored);
    return out;
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<icu::RuleBasedNumberFormat> format_;
};

// Made once, on first use.
SpellOutFormatter& formatter() {
  // The language makes this initialization run once even when several threads arrive together.
  static SpellOutFormatter shared;
  return shared;
}

}  // namespace

std::optional<icu::UnicodeString> spellOut(std::int64_t n) {
  icu::UnicodeString out = formatter().format(n);
  if (out.isEmpty()) return std::nullopt;
  return out;
}

icu::UnicodeString cardinal(std::int64_t n) {
  if (auto words = spellOut(n)) return *words;
  return icu::UnicodeString::fromUTF8(std::to_string(n));
}

icu::UnicodeString digitWords(const icu::UnicodeString& text) {
  icu::UnicodeString out;
  for (int32_t i = 0; i < text.length(); ++i) {
    const char16_t c = text.charAt(i);
    // Skipping other characters also keeps the table index within 0 to 9. "4-1a" gives "four one".
    if (c < u'0' || c > u'9') continue;
    if (!out.isEmpty()) out.append(u' ');
    const std::string_view word = SayAsInterpreter::digitWords[static_cast<std::size_t>(c - u'0')];
    out.append(unicode::fromUtf8(word));
  }
  return out;
}

}  // namespace vocalith::ttstext
