// The handler of the "Add to Murmelo Glossary" command: the selection of
// another application becomes the heard form in the glossary popup.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace murmelo {

class GlossarySettings;
class GlossaryPopup;

inline constexpr const char* kGlossaryServiceTitle = "Add to Murmelo Glossary";

// The longest selection the popup takes, in UTF-16 code units (what a text
// field holds): a heard form is a word or a phrase. A longer one is refused
// with a message, never cut short. The message counts as a person does: a
// character beyond the Basic Multilingual Plane (an emoji, say) takes two units.
inline constexpr std::size_t kMaxGlossarySelection = 32767;
inline constexpr const char* kGlossarySelectionTooLong =
    "The selection is too long for the glossary: it takes up to 32,767 characters, where an emoji or another rare "
    "character counts as two. Select the word or phrase that was misheard.";

// Main thread only.
class GlossaryServiceProvider {
 public:
  GlossaryServiceProvider(GlossarySettings& glossary, GlossaryPopup& popup) : glossary_(glossary), popup_(popup) {}

  // `selection`: the plain text the command was given, none without any.
  // Returns the error text for the caller ("No text was provided.", or the
  // selection is over kMaxGlossarySelection), or none.
  std::optional<std::string> addToGlossary(const std::optional<std::string>& selection);

  GlossarySettings& glossary() const { return glossary_; }

 private:
  GlossarySettings& glossary_;
  GlossaryPopup& popup_;
};

}  // namespace murmelo
