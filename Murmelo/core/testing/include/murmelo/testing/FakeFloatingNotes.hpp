// Notes kept as a list of texts.
#pragma once

#include <string>
#include <vector>

#include "murmelo/seams/FloatingNotes.hpp"

namespace murmelo::testing {

class FakeFloatingNotes final : public FloatingNotes {
 public:
  void show(const std::string& text) override {
    shown.push_back(text);
    ++open;
  }
  void closeAll() override { open = 0; }
  std::size_t openCount() const override { return open; }

  std::vector<std::string> shown;  // every note ever opened
  std::size_t open = 0;
};

}  // namespace murmelo::testing
