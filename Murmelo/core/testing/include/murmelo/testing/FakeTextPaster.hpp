// Paste delivery with probe answers the test sets; pastes are recorded.
#pragma once

#include <string>
#include <vector>

#include "murmelo/seams/TextPaster.hpp"

namespace murmelo::testing {

class FakeTextPaster final : public TextPaster {
 public:
  void enableAccessibility() override { ++accessibilityEnabled; }
  std::optional<bool> isPasteMenuEnabled() override { return pasteMenuEnabled; }
  bool hasFocusedTextElement() override {
    ++focusQueries;
    return focusedTextElement;
  }
  std::optional<ScreenRect> focusedElementFrame() override {
    return focusedTextElement ? frame : std::optional<ScreenRect>();
  }
  void paste(const std::string& text) override { pasted.push_back(text); }

  // A paste target with an enabled Paste item and a focused field.
  void acceptPastes() {
    pasteMenuEnabled = true;
    focusedTextElement = true;
  }

  std::optional<bool> pasteMenuEnabled;
  bool focusedTextElement = false;
  std::optional<ScreenRect> frame = ScreenRect{100, 200, 300, 24};
  std::vector<std::string> pasted;
  int accessibilityEnabled = 0;
  int focusQueries = 0;
};

}  // namespace murmelo::testing
