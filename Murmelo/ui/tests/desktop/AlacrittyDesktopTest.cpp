// The program dictating into Alacritty (Debian's, drawn by the software
// renderer under the test desktop's X server), which makes its window on one
// X connection and reads the clipboard on another, with the fixture models:
// the first start puts it in the "Coding Agent" group, and each dictation
// (MURMELO_PASTE_ROUNDS) arrives once, by Control+Shift+V, with no note, and
// the person's clipboard and primary selection are theirs again afterwards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iostream>

#include "murmelo/defaults/DefaultsKeys.hpp"
#include "support/AppHome.hpp"
#include "support/ClipboardManagers.hpp"
#include "support/DesktopTesting.hpp"
#include "support/DictationRounds.hpp"

using namespace murmelo::platform::testing;
using namespace murmelo::ui::uitest;
using namespace std::chrono_literals;

namespace {

TEST(Alacritty, TakesEachDictationOnceWithNoNote) {
  MURMELO_REQUIRE_DESKTOP("alacritty", "xdotool", "paplay", "xclip", kTargetPython);
  AppHome home;
  ASSERT_NO_FATAL_FAILURE(home.writeSpeech());
  ASSERT_TRUE(holdSelections("the person's copy", "the person's selection"));
  const Selections before = currentSelections();
  ASSERT_EQ(before, (Selections{"the person's copy", "the person's selection"}));
  PasteTarget terminal({"alacritty", "-e", kTargetPython, scriptPath("text_target.py"), "terminal"}, {});
  ASSERT_TRUE(terminal.ready());
  ASSERT_TRUE(waitFor([&] { return activeWindowProcess() == terminal.pid(); })) << "not in front";
  Child app({programPath("murmelo"), "--models", home.models().string()}, home.environment());
  ASSERT_TRUE(home.waitForLog("status Ready", 60s)) << home.log();
  // Its desktop entry is Alacritty.desktop. (The groups are stored as
  // data, which the tool prints in base64.)
  EXPECT_THAT(home.defaults(std::string("read ") + murmelo::defaults_keys::kPromptModeGroups + " --data | base64 -d")
                  .value_or(""),
              ::testing::HasSubstr("\"Alacritty\""));

  DictationRounds rounds(home, before);
  for (int round = 1; round <= pasteRounds(); ++round) {
    SCOPED_TRACE("dictation " + std::to_string(round));
    ASSERT_EQ(activeWindowProcess(), terminal.pid()) << "Alacritty lost the front";
    rounds.dictateInto(terminal);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
  }
  std::cout << "alacritty: " << summary(rounds.outcomes()) << "\n";
  EXPECT_EQ(occurrences(terminal.text(), "hello world."), pasteRounds()) << terminal.text();
}

}  // namespace
