/*
 * Makes dictations into the running app and judges each by what changed while it ran. dictateInto
 * first counts the log entries, note windows and words already there, has speak play the speech
 * between two shortcuts, then waits for the paste, the words and the selections in that order. Its
 * results gather in outcomes_, which summary can turn into one line. AppHome::writeSpeech must
 * have written speech.wav before the first dictation.
 */
#include "support/DictationRounds.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <thread>

namespace murmelo::ui::uitest {

using namespace std::chrono_literals;
using platform::testing::Child;
using platform::testing::run;
using platform::testing::waitFor;

namespace {

// Must stay the text that AppHome::writeSpeech asserts; with another one, arrivals would count as
// 0.
constexpr const char* kWords = "hello world.";

// xdotool prints one window id per line, so the line breaks are the notes on screen; a search
// without output gives 0.
int visibleNotes() {
  return occurrences(run("xdotool search --onlyvisible --name '^Murmelo Note$' 2>/dev/null").value_or(""), "\n");
}

// Alt+Space held as people hold it; the app counts presses 0.3 s apart.
void altSpace() {
  // The condition never holds, so this is a plain pause: 400 ms puts the press beyond the 0.3 s.
  waitFor([] { return false; }, 400ms);
  ASSERT_TRUE(run("xdotool keydown alt keydown space sleep 0.15 keyup space keyup alt"));
}

}  // namespace

// atoi gives 0 for what is no number, so unset, "abc", "0" and "-3" all mean 2 rounds, while "10"
// means 10.
int pasteRounds() {
  const char* given = std::getenv("MURMELO_PASTE_ROUNDS");
  const int rounds = given ? std::atoi(given) : 0;
  return rounds > 0 ? rounds : 2;
}

int occurrences(const std::string& text, const std::string& part) {
  int count = 0;
  // Goes on after the whole match, so copies do not overlap: "aa" is in "aaa" once. `part` must
  // not be empty, or the search would stay in place.
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

std::string summary(const std::vector<DictationOutcome>& outcomes) {
  int once = 0, lost = 0, doubled = 0, noted = 0, clipboard = 0, primary = 0, good = 0;
  for (const DictationOutcome& o : outcomes) {
    once += o.arrived == 1;
    lost += o.arrived == 0;
    doubled += o.arrived > 1;
    noted += o.noted;
    clipboard += !o.clipboardBack;
    primary += !o.primaryBack;
    good += o.good();
  }
  std::ostringstream out;
  out << good << " of " << outcomes.size() << " good (" << once << " arrived once, " << lost << " lost, " << doubled
      << " more than once, " << noted << " with a note, " << clipboard << " clipboard not back, " << primary
      << " primary not back)";
  return out.str();
}

DictationRounds::DictationRounds(const AppHome& home, platform::testing::Selections before)
    : home_(home), before_(std::move(before)) {}

void DictationRounds::speak() const {
  const int recordings = home_.countInLog("status Recording...");
  // A failed ASSERT inside altSpace leaves just altSpace; the macro around it ends speak too.
  ASSERT_NO_FATAL_FAILURE(altSpace());
  ASSERT_TRUE(waitFor([&] { return home_.countInLog("status Recording...") > recordings; }, 60s)) << home_.log();
  Child player({"paplay", "--latency-msec=250", "--device=murmelo_mic_sink", (home_ / "speech.wav").string()});
  ASSERT_EQ(player.wait(60s), 0);
  ASSERT_NO_FATAL_FAILURE(altSpace());
}

DictationOutcome DictationRounds::dictateInto(const platform::testing::PasteTarget& target) {
  DictationOutcome outcome;
  const int over = home_.countInLog("a paste is over");
  const int notedInLog = home_.countInLog("goes to a note");
  const int notes = visibleNotes();
  const int arrivedBefore = occurrences(target.text(), kWords);
  speak();
  // speak returns normally after a failed ASSERT, so ask here. The outcome is not added to
  // outcomes_, and summary leaves this dictation out.
  if (::testing::Test::HasFatalFailure()) return outcome;
  outcome.pasted = waitFor([&] { return home_.countInLog("a paste is over") > over; }, 60s);
  // The target reports what it got a moment after it got it; only a lost
  // dictation waits the bound out.
  waitFor([&] { return occurrences(target.text(), kWords) > arrivedBefore; }, 10s);
  // A paste read twice shows as a second copy soon after the first.
  waitFor([] { return false; }, 300ms);
  outcome.arrived = occurrences(target.text(), kWords) - arrivedBefore;
  platform::testing::Selections now;
  const bool back = waitFor(
      [&] {
        now = platform::testing::currentSelections();
        if (now == before_) return true;
        // Each look starts two programs.
        std::this_thread::sleep_for(100ms);
        return false;
      },
      // Well past the restore's own bounds; shorter than the usual minute,
      // since a fault that keeps the words makes every dictation wait it out.
      15s);
  // After a timeout `now` still holds the last look, so one selection can count as back while the
  // other does not.
  outcome.clipboardBack = back || now.clipboard == before_.clipboard;
  outcome.primaryBack = back || now.primary == before_.primary;
  outcome.noted = home_.countInLog("goes to a note") > notedInLog || visibleNotes() > notes;
  outcomes_.push_back(outcome);

  EXPECT_TRUE(outcome.pasted) << home_.log();
  EXPECT_EQ(outcome.arrived, 1) << target.text();
  EXPECT_FALSE(outcome.noted) << "the words also went to a note";
  EXPECT_TRUE(outcome.clipboardBack) << "the clipboard holds \"" << now.clipboard << "\", not \"" << before_.clipboard
                                     << "\"";
  EXPECT_TRUE(outcome.primaryBack) << "the primary selection holds \"" << now.primary << "\", not \"" << before_.primary
                                   << "\"";
  return outcome;
}

}  // namespace murmelo::ui::uitest
