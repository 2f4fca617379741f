// Dictations into the window in front, one after another as a person makes
// them, and what became of each: whether the words arrived once, whether a
// note opened, whether the person's clipboard and primary selection came
// back.
#pragma once

#include <string>
#include <vector>

#include "support/AppHome.hpp"
#include "support/ClipboardManagers.hpp"
#include "support/DesktopTesting.hpp"

namespace murmelo::ui::uitest {

// The Python the text targets (text_target.py) run with: Debian's, with GTK.
inline constexpr const char* kTargetPython = "/usr/bin/python3";

// How many dictations a test of real applications makes:
// MURMELO_PASTE_ROUNDS, else 2 (10 to count as the closing notes do).
int pasteRounds();

// How often `part` is in `text`.
int occurrences(const std::string& text, const std::string& part);

struct DictationOutcome {
  bool pasted = false;  // the app logged the paste as over
  int arrived = 0;      // how often the words reached the target
  bool noted = false;   // a note opened, or the log says the words went to one
  bool clipboardBack = false;
  bool primaryBack = false;
  bool good() const { return pasted && arrived == 1 && !noted && clipboardBack && primaryBack; }
};

// "7 of 10 good (…)": the outcomes counted by kind, for the test's output.
std::string summary(const std::vector<DictationOutcome>& outcomes);

// The fixture's "hello world." dictated into the running app of `home`.
class DictationRounds {
 public:
  // `before`: what the selections held before the first dictation.
  DictationRounds(const AppHome& home, platform::testing::Selections before);
  // Alt+Space held as people hold it, the speech into the default input,
  // Alt+Space again.
  void speak() const;
  // One dictation into `target`, in front, and what became of it; checked
  // with the test's expectations too.
  DictationOutcome dictateInto(const platform::testing::PasteTarget& target);
  const std::vector<DictationOutcome>& outcomes() const { return outcomes_; }

 private:
  const AppHome& home_;
  platform::testing::Selections before_;
  std::vector<DictationOutcome> outcomes_;
};

}  // namespace murmelo::ui::uitest
