// Paste delivery with probe answers the test sets; pastes are recorded.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "murmelo/seams/TextPaster.hpp"

namespace murmelo::testing {

class FakeTextPaster final : public TextPaster {
 public:
  void enableAccessibility() override { ++accessibilityEnabled; }
  // Answers at once, or, with `holdProbes`, when the test calls answerProbes.
  void probe(std::function<void(PasteProbe)> done) override {
    ++probes;
    if (holdProbes) {
      held.push_back(std::move(done));
    } else {
      done(answer());
    }
  }
  void paste(const std::string& text, const PasteProbe&) override { pasted.push_back(text); }
  void paste(const std::string& text) override { pasted.push_back(text); }

  // A paste target with an enabled Paste item and a focused field.
  void acceptPastes() {
    pasteMenuEnabled = true;
    focusedTextElement = true;
  }
  PasteProbe answer() const {
    return PasteProbe{pasteMenuEnabled, focusedTextElement, focusedTextElement ? frame : std::optional<ScreenRect>(),
                      focusHidden};
  }
  void answerProbes() {
    auto callbacks = std::move(held);
    held.clear();
    for (auto& done : callbacks) done(answer());
  }

  std::optional<bool> pasteMenuEnabled;
  bool focusedTextElement = false;
  bool focusHidden = false;
  std::optional<ScreenRect> frame = ScreenRect{100, 200, 300, 24};
  std::vector<std::string> pasted;
  int accessibilityEnabled = 0;
  int probes = 0;
  bool holdProbes = false;
  std::vector<std::function<void(PasteProbe)>> held;
};

}  // namespace murmelo::testing
