// The menu as data and its actions, and the update channels.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "murmelo/defaults/DefaultsKeys.hpp"
#include "murmelo/testing/AppHarness.hpp"
#include "murmelo/updates/UpdateChannel.hpp"

using namespace murmelo;
using namespace murmelo::testing;
using ::testing::ElementsAre;

namespace {

// Flattens the shown rows to text, so that one comparison covers their order, their dividers and
// whether they are enabled. Rows that are hidden are left out.
std::vector<std::string> titles(const MenuModel& menu) {
  std::vector<std::string> out;
  for (const MenuItem& item : menu.shownItems()) {
    out.push_back(item.kind == MenuItemKind::divider ? "---" : item.title + (item.enabled ? "" : " (disabled)"));
  }
  return out;
}

class MenuTest : public ::testing::Test {
 protected:
  // Takes a fresh environment and builds the menu anew on each call, so a MenuModel kept from
  // before a change still shows the old state.
  MenuModel menu() {
    auto env = app_.menuEnvironment();
    return currentMenu(env);
  }
  AppHarness app_;
};

TEST_F(MenuTest, WhileTheModelLoadsThereIsNoRecordingItemAndNoFileTranscription) {
  // The loader has to be held before create(), so that the app stays in the loading state while
  // the menu is checked.
  app_.loader->hold();
  app_.loader->reports = {{0.125, ModelLoadProgress::Phase::downloading}};
  app_.create();
  app_.queue.runPending();
  app_.state->showModelLoadProgress({0.125, ModelLoadProgress::Phase::downloading});
  // 0.125 is 12.5 percent, shown rounded up as 13%. The two dividers in a row are expected: the
  // rows between them are hidden, and dividers are not merged.
  EXPECT_THAT(titles(menu()), ElementsAre("Murmelo 1.4.0", "---", "Downloading model\u2026 13%", "---", "---",
                                          "Settings\u2026", "Transcribe Audio File\u2026 (disabled)",
                                          "File a Bug\u2026", "---", "Check for Updates\u2026", "Quit"));
  EXPECT_EQ(menu().labelIcon, "mic");
  // Lets the held load go before the harness is torn down.
  app_.loader->release();
}

TEST_F(MenuTest, RowsFollowTheStateAndThePermissions) {
  app_.create();
  app_.finishLoading();
  // Each of these settings changes one row: the missing permission adds the grant row, the open
  // note adds "Close All Notes", and the updater that can't check disables its row but keeps it in
  // view.
  app_.permissions.accessibility = false;
  app_.appInfo.version.reset();  // no short version: the name and one blank
  app_.notes.show("a note");
  app_.updater.canCheck = false;
  const MenuModel ready = menu();
  EXPECT_THAT(titles(ready), ElementsAre("Murmelo ", "---", "Ready", "---", "Start Recording",
                                         "Grant Accessibility (needed for hotkey)\u2026", "---", "Settings\u2026",
                                         "Transcribe Audio File\u2026", "File a Bug\u2026", "Close All Notes", "---",
                                         "Check for Updates\u2026 (disabled)", "Quit"));
  // Index 4 counts shown rows, dividers included, and is "Start Recording" in the list above.
  const MenuItem start = ready.shownItems()[4];
  EXPECT_EQ(start.shortcut, MenuShortcut::optionSpace);
  EXPECT_EQ(start.action, MenuAction::toggleRecording);
  EXPECT_EQ(ready.shownItems().back().shortcut, MenuShortcut::commandQ);
  EXPECT_EQ(ready.shownItems()[0].style, MenuTextStyle::caption);
  EXPECT_EQ(ready.shownItems()[2].style, MenuTextStyle::headline);

  auto env = app_.menuEnvironment();
  // Closing the notes first is what lets the recording menu be checked for the absence of "Close
  // All Notes".
  performMenuAction(MenuAction::closeAllNotes, env);
  app_.state->hotkeyToggled();
  const MenuModel recording = menu();
  EXPECT_EQ(recording.labelIcon, "mic.fill");
  EXPECT_THAT(titles(recording), ::testing::Contains("Stop Recording"));
  EXPECT_THAT(titles(recording), ::testing::Not(::testing::Contains("Close All Notes")));
  // Hidden rows stay in `items`, so this count doesn't change with the state, while the ready menu
  // above showed 14. Adding a row to the menu means changing this number.
  EXPECT_EQ(recording.items.size(), 17u);  // every row, shown or not
}

// The menu shows the start of a failure; its whole text, with the advice a
// person without a terminal needs, is one row further.
TEST(MenuModelTest, AnErrorStatusOffersItsWholeTextRightBelowIt) {
  // The prefix with its colon decides, not the word: "Errors: none" gets no extra row, and
  // "Rewrite failed" gets none either, although it reports a failure.
  const struct {
    std::string status;
    bool offered;
  } cases[] = {
      {"Error: Could not reach the model hub at https://hub.example: timed out. Get online and restart Murmelo.", true},
      {"Mic error: No microphone is connected.", true},
      {"Handle trigger error: The handle's input is not available.", true},
      {"Ready", false},
      {"Rewrite failed", false},  // its own window shows it
      {"Downloading model\u2026 13%", false},
      {"Errors: none", false},
  };
  for (const auto& c : cases) {
    MenuInputs inputs;
    inputs.versionLine = "Murmelo 1.4.0";
    inputs.statusText = c.status;
    const std::vector<MenuItem> shown = MenuModel::build(inputs).shownItems();
    // Guards the fixed indexes up to 4 used below.
    ASSERT_GT(shown.size(), 4u);
    EXPECT_EQ(shown[0].title, "Murmelo 1.4.0") << c.status;
    EXPECT_EQ(shown[2].title, c.status);
    // Row 3 is the offer when there is one. The divider then moves down to row 4, so the offer
    // sits in the same group as the status.
    const bool offered = shown[3].title == "Show Full Error\u2026";
    EXPECT_EQ(offered, c.offered) << c.status;
    if (offered) {
      EXPECT_EQ(shown[3].action, MenuAction::showFullStatus);
      EXPECT_EQ(shown[4].kind, MenuItemKind::divider);
    }
  }
}

TEST_F(MenuTest, ActionsReachTheirServices) {
  app_.create();
  app_.finishLoading();
  auto env = app_.menuEnvironment();
  performMenuAction(MenuAction::requestInputMonitoring, env);
  performMenuAction(MenuAction::requestAccessibility, env);
  // Each request first asks the system and then opens the matching privacy pane. The vector fixes
  // that order as well as the calls.
  EXPECT_EQ(
      app_.permissions.calls,
      (std::vector<std::string>{"requestListenEventAccess",
                                "open x-apple.systempreferences:com.apple.preference.security?Privacy_ListenEvent",
                                "requestAccessibilityWithPrompt",
                                "open x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"}));
  performMenuAction(MenuAction::openSettings, env);
  // The addresses are compared: the window must edit the state's own objects, since changes to a
  // copy would not reach the app.
  EXPECT_EQ(app_.settingsWindow.glossary, &app_.state->glossary());
  EXPECT_EQ(app_.settingsWindow.promptModeSettings, &app_.state->promptModeSettings());
  performMenuAction(MenuAction::transcribeAudioFile, env);
  performMenuAction(MenuAction::fileBug, env);
  performMenuAction(MenuAction::checkForUpdates, env);
  performMenuAction(MenuAction::quit, env);
  // Four actions, four effects in total. The sum would not show one action reaching another's
  // service.
  EXPECT_EQ(app_.audioFilePanel.shows + app_.bugReportWindow.shows + app_.updater.checks + app_.policy.terminations, 4);

  // The toggle is the hot key's, so a handle recording ignores it.
  performMenuAction(MenuAction::toggleRecording, env);
  EXPECT_TRUE(app_.state->isRecording.get());
  performMenuAction(MenuAction::toggleRecording, env);
  EXPECT_FALSE(app_.state->isRecording.get());
  app_.state->handleTriggerEvent(HandleTriggerEvent::down());
  performMenuAction(MenuAction::toggleRecording, env);
  // After the handle starts a recording, the toggle neither stops it nor takes it over, so the
  // source is still the handle.
  EXPECT_EQ(app_.state->activeRecordingSource(), AppState::RecordingSource::handle);
}

TEST(UpdateChannelTest, StoredChoicesAndTheirAllowedChannels) {
  FakeClock clock;
  ManualMainQueue queue(clock);
  MemoryUserDefaults defaults(queue);
  UpdaterDelegate delegate(defaults);
  struct Case {
    std::optional<std::string> stored;
    UpdateChannel channel;
    std::set<std::string> allowed;
  };
  // The channels widen step by step: alpha also allows beta, beta doesn't allow alpha, and release
  // names no channel at all. An unknown or differently cased value counts as release.
  const Case cases[] = {
      {std::nullopt, UpdateChannel::release, {}}, {"release", UpdateChannel::release, {}},
      {"beta", UpdateChannel::beta, {"beta"}},    {"alpha", UpdateChannel::alpha, {"beta", "alpha"}},
      {"Beta", UpdateChannel::release, {}},  // raw values are exact
      {"nightly", UpdateChannel::release, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.value_or("<absent>"));
    if (c.stored) {
      defaults.set(defaults_keys::kUpdateChannel, *c.stored);
    } else {
      // The cases share one store, so the absent case has to clear the key. This keeps the table
      // independent of its order.
      defaults.remove(defaults_keys::kUpdateChannel);
    }
    EXPECT_EQ(UpdateChannel::stored(defaults), c.channel);
    EXPECT_EQ(delegate.allowedChannelsForUpdater(), c.allowed);  // read afresh on every call
  }
  EXPECT_EQ(UpdateChannel(UpdateChannel::release).description(), "Stable builds only.");
  EXPECT_THAT(UpdateChannel::allCases, ElementsAre(UpdateChannel::release, UpdateChannel::beta, UpdateChannel::alpha));
}

// The channel comes from the part after a hyphen, ignoring case, and alpha wins when both words
// appear. "2.0.0alpha" has no hyphen and counts as release, as does an app without a version.
TEST(UpdateChannelTest, VersionsAndDowngradeNotices) {
  EXPECT_EQ(UpdateChannel::ofVersion("2.0.0-Alpha.3"), UpdateChannel::alpha);
  EXPECT_EQ(UpdateChannel::ofVersion("2.0.0-beta.1"), UpdateChannel::beta);
  EXPECT_EQ(UpdateChannel::ofVersion("2.0.0-beta-alpha"), UpdateChannel::alpha);
  EXPECT_EQ(UpdateChannel::ofVersion("2.0.0"), UpdateChannel::release);
  EXPECT_EQ(UpdateChannel::ofVersion("2.0.0alpha"), UpdateChannel::release);
  FakeAppInfo info;
  info.version.reset();
  EXPECT_EQ(UpdateChannel::running(info), UpdateChannel::release);

  struct Case {
    UpdateChannel running;
    const char* selected;
    std::optional<std::string> notice;
  };
  const std::string alphaToBeta =
      "You're currently running a Alpha build. You'll switch to Beta on the next Beta update \u2014 Murmelo Updater "
      "won't downgrade in place.";
  const std::string betaToRelease =
      "You're currently running a Beta build. You'll switch to Release on the next Release update \u2014 Murmelo "
      "Updater won't downgrade in place.";
  // A notice appears only when the selected channel is more stable than the running one. "Beta"
  // with a capital is not a stored value, so it counts as release, and a running beta build gets
  // the notice for release.
  const Case cases[] = {
      {UpdateChannel::alpha, "beta", alphaToBeta},       {UpdateChannel::alpha, "alpha", std::nullopt},
      {UpdateChannel::beta, "release", betaToRelease},   {UpdateChannel::beta, "beta", std::nullopt},
      {UpdateChannel::beta, "alpha", std::nullopt},      {UpdateChannel::beta, "Beta", betaToRelease},
      {UpdateChannel::release, "release", std::nullopt}, {UpdateChannel::release, "beta", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.running.rawValue()) + " running, " + c.selected + " selected");
    EXPECT_EQ(downgradeNotice(c.running, c.selected, "Murmelo Updater"), c.notice);
  }
}

}  // namespace
