// The program dictating into Debian's Chromium started as people start it,
// without its accessibility switch, on the test desktop with the fixture
// models. Chromium then keeps its pages off the accessibility bus and shows
// no focused object, and reads the clipboard also for a page's paste event
// where nothing editable takes the text. Each dictation (MURMELO_PASTE_ROUNDS)
// into a textarea, a contenteditable block, the address bar or a page that
// takes the paste event itself arrives once, with no note; on a page with
// nothing editable focused (its body, a read-only textarea, a button) each
// goes to a note. Either way the person's clipboard and primary selection
// are theirs again afterwards.
#include <gtest/gtest.h>

#include <iostream>

#include "support/AppHome.hpp"
#include "support/ClipboardManagers.hpp"
#include "support/DesktopTesting.hpp"
#include "support/DictationRounds.hpp"

using namespace murmelo::platform::testing;
using namespace murmelo::ui::uitest;
using namespace std::chrono_literals;

namespace {

constexpr const char* kChromiumWords = "hello world.";
constexpr const char* kChromiumProgram = "/usr/bin/chromium";

struct ChromiumPage {
  const char* name;  // chromium_target.py's page
  bool pastes;
};

void PrintTo(const ChromiumPage& page, std::ostream* out) { *out << page.name; }

bool chromiumInFront() {
  return trimmed(run("xdotool getactivewindow getwindowname 2>/dev/null")).starts_with("murmelo-page:");
}

// The address bar's text, which the page's title does not show: copied
// (which makes it the clipboard's and the primary selection's).
std::string addressBarText() {
  run("xdotool key ctrl+a ctrl+c");
  std::string text;
  waitFor([&] {
    text = selectionText("clipboard");
    return text.find(kChromiumWords) != std::string::npos;
  });
  return text;
}

// One dictation into the browser in front, and what became of it. The note
// of a paste nobody took is shown as the paste ends.
DictationOutcome dictateIntoChromium(const AppHome& home, const DictationRounds& rounds, const PasteTarget& browser,
                                     const Selections& before) {
  DictationOutcome outcome;
  const int over = home.countInLog("a paste is over");
  const int noted = home.countInLog("goes to a note");
  const int arrived = occurrences(browser.text(), kChromiumWords);
  rounds.speak();
  if (::testing::Test::HasFatalFailure()) return outcome;
  outcome.pasted = waitFor([&] { return home.countInLog("a paste is over") > over; }, 60s);
  Selections now;
  const bool back = waitFor(
      [&] {
        now = currentSelections();
        return now == before;
      },
      15s);
  outcome.clipboardBack = back || now.clipboard == before.clipboard;
  outcome.primaryBack = back || now.primary == before.primary;
  // The page shows its text in the title a moment after it changed.
  waitFor([&] { return occurrences(browser.text(), kChromiumWords) > arrived; }, 1s);
  outcome.arrived = occurrences(browser.text(), kChromiumWords) - arrived;
  outcome.noted = home.countInLog("goes to a note") > noted;
  return outcome;
}

class ChromiumTest : public ::testing::TestWithParam<ChromiumPage> {};

TEST_P(ChromiumTest, EachDictationIsPastedOnceOrGoesToANote) {
  const ChromiumPage& page = GetParam();
  MURMELO_REQUIRE_DESKTOP("xdotool", "paplay", "xclip", kTargetPython);
  if (auto missing = desktopMissing({kChromiumProgram})) GTEST_SKIP() << *missing;
  const bool addressBar = std::string(page.name) == "address_bar";
  AppHome home;
  ASSERT_NO_FATAL_FAILURE(home.writeSpeech());
  ASSERT_TRUE(holdSelections("the person's copy", "the person's selection"));
  const Selections before = currentSelections();
  ASSERT_EQ(before, (Selections{"the person's copy", "the person's selection"}));
  PasteTarget browser({kTargetPython, scriptPath("chromium_target.py"), page.name}, {});
  ASSERT_TRUE(browser.ready());
  ASSERT_TRUE(waitFor(chromiumInFront)) << "not in front";
  Child app({programPath("murmelo"), "--models", home.models().string()}, home.environment());
  ASSERT_TRUE(home.waitForLog("status Ready", 60s)) << home.log();

  DictationRounds rounds(home, before);
  std::vector<DictationOutcome> outcomes;
  for (int round = 1; round <= pasteRounds(); ++round) {
    SCOPED_TRACE("dictation " + std::to_string(round));
    ASSERT_TRUE(waitFor(chromiumInFront)) << "Chromium lost the front";
    const DictationOutcome outcome = dictateIntoChromium(home, rounds, browser, before);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    outcomes.push_back(outcome);
    EXPECT_TRUE(outcome.pasted) << home.log();
    EXPECT_TRUE(outcome.clipboardBack) << currentSelections().clipboard;
    EXPECT_TRUE(outcome.primaryBack) << currentSelections().primary;
    EXPECT_EQ(outcome.noted, !page.pastes) << home.log();
    // The address bar's text is looked at once, at the end.
    if (!addressBar) {
      EXPECT_EQ(outcome.arrived, page.pastes ? 1 : 0) << browser.text();
    }
  }
  std::cout << "chromium " << page.name << ": " << summary(outcomes) << "\n";
  // The premise: the browser kept its page off the accessibility bus throughout.
  EXPECT_EQ(home.countInLog("shows none, so the paste is tried"), pasteRounds()) << home.log();
  const std::string text = addressBar ? addressBarText() : browser.text();
  if (addressBar)
    std::cout << "chromium address_bar holds the words " << occurrences(text, kChromiumWords) << " times\n";
  EXPECT_EQ(occurrences(text, kChromiumWords), page.pastes ? pasteRounds() : 0) << text;
}

INSTANTIATE_TEST_SUITE_P(Pages, ChromiumTest,
                         ::testing::Values(ChromiumPage{"textarea", true}, ChromiumPage{"editable", true},
                                           ChromiumPage{"address_bar", true}, ChromiumPage{"paste_handler", true},
                                           ChromiumPage{"body", false}, ChromiumPage{"readonly", false},
                                           ChromiumPage{"button", false}),
                         [](const ::testing::TestParamInfo<ChromiumPage>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
