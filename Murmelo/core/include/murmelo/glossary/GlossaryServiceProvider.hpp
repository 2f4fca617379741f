// The handler of the "Add to Murmelo Glossary" command: the selection of
// another application becomes the heard form in the glossary popup.
#pragma once

#include <optional>
#include <string>

namespace murmelo {

class GlossarySettings;
class GlossaryPopup;

inline constexpr const char* kGlossaryServiceTitle = "Add to Murmelo Glossary";

// Main thread only.
class GlossaryServiceProvider {
 public:
  GlossaryServiceProvider(GlossarySettings& glossary, GlossaryPopup& popup) : glossary_(glossary), popup_(popup) {}

  // `selection`: the plain text the command was given, none without any.
  // Returns the error text for the caller ("No text was provided."), or none.
  std::optional<std::string> addToGlossary(const std::optional<std::string>& selection);

  GlossarySettings& glossary() const { return glossary_; }

 private:
  GlossarySettings& glossary_;
  GlossaryPopup& popup_;
};

}  // namespace murmelo
