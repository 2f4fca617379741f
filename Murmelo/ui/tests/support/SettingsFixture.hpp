// What the tests that go through every window start from: the app's parts
// over in-process fakes, two installed applications (kitty, in the group
// "Coding Agent", and VLC, in none) and the Settings window over them, with
// the glossary's banner showing its button to the keyboard settings.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <memory>
#include <string>

#include "murmelo/prompt/StoredPromptModeSettings.hpp"
#include "murmelo/testing/AppHarness.hpp"
#include "murmelo/testing/FakeInstalledApps.hpp"
#include "murmelo/ui/GlossaryListView.hpp"
#include "murmelo/ui/PromptModeSettingsWindow.hpp"
#include "support/UiTesting.hpp"

namespace murmelo::ui::uitest {

class SettingsFixture : public ::testing::Test {
 protected:
  SettingsFixture() {
    offscreenApplication();
    state_ = app_.create();
    scanner_.apps = {{"kitty", "kitty", "/apps/kitty.desktop", ""}, {"vlc", "VLC", "/apps/vlc.desktop", ""}};
    groups_.createGroup("Coding Agent", std::string("kitty"), "You receive a dictation.");
  }

  // Shows Settings, with the applications loaded, as the active window.
  PromptModeSettingsView& openSettings() {
    window_.show(groups_, state_->glossary());
    app_.queue.runPending();
    QApplication::setActiveWindow(window_.window());
    return *window_.view();
  }

  murmelo::testing::AppHarness app_;
  std::shared_ptr<AppState> state_;
  murmelo::testing::FakeInstalledAppsScanner scanner_;
  StoredPromptModeSettings groups_{app_.defaults};
  PromptModeSettingsWindow window_{{app_.queue, app_.defaults, app_.appInfo, *app_.recorder, scanner_,
                                    GlossaryServicesBanner::Environment{[] { return false; }, [] {}}}};
};

}  // namespace murmelo::ui::uitest
