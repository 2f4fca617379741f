/*
 * Takes the text handed to a service call, trims it and shows it in the popup together with the
 * glossary. A returned string is the message for a refusal; nullopt means the popup was shown or
 * the selection was blank.
 */
#include "murmelo/glossary/GlossaryServiceProvider.hpp"

#include "murmelo/foundation/Text.hpp"
#include "murmelo/seams/GlossaryPopup.hpp"
#include "support/utf8.hpp"
#include "unilog/Log.hpp"

namespace murmelo {

std::optional<std::string> GlossaryServiceProvider::addToGlossary(const std::optional<std::string>& selection) {
  static const unilog::Logger log("com.kelvra.murmelo", "glossary.service");
  if (!selection) {
    log.error("service invoked with no string on pasteboard");
    return std::string("No text was provided.");
  }
  const std::string heard = trimWhitespace(*selection);
  if (heard.empty()) {
    log.notice("service invoked with empty selection; ignoring");
    return std::nullopt;
  }
  // Measured after trimming, in UTF-16 units, so many emoji count as two or more; a length equal
  // to the limit passes.
  if (const std::size_t units = support::utf8::utf16_length(heard); units > kMaxGlossarySelection) {
    log.error("service invoked with a selection too long for the glossary: " + std::to_string(units) +
              " UTF-16 units; refused");
    return std::string(kGlossarySelectionTooLong);
  }
  log.notice("service invoked chars=" + std::to_string(graphemeCount(heard)));
  popup_.show(heard, glossary_);
  return std::nullopt;
}

}  // namespace murmelo
