// The Updates pane: the segment writes "UpdateChannel" at once, the
// description follows the stored value (an unknown one reads as Release),
// and the downgrade notice for alpha, beta and plain running versions.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>

#include "murmelo/defaults/DefaultsKeys.hpp"
#include "murmelo/testing/FakeClock.hpp"
#include "murmelo/testing/FakeSystemServices.hpp"
#include "murmelo/testing/ManualMainQueue.hpp"
#include "murmelo/testing/MemoryUserDefaults.hpp"
#include "murmelo/ui/UpdatesSettingsView.hpp"
#include "support/UiTesting.hpp"

using namespace murmelo;
using namespace murmelo::ui;

namespace {

// Runs the pane against in-memory defaults and a fake app info, so a test sets the stored channel
// and the running version, builds an `UpdatesSettingsView` over both and reads its widgets back.
// GoogleTest makes a new fixture for each test, so no stored choice carries over from one test to
// another. The members stand in dependency order: the queue is built on the clock and the defaults
// on the queue.
class UpdatesPaneTest : public ::testing::Test {
 protected:
  // Qt needs its application object before the first widget, and each test body builds its pane
  // after this constructor.
  UpdatesPaneTest() { uitest::offscreenApplication(); }

  murmelo::testing::FakeClock clock_;
  murmelo::testing::ManualMainQueue queue_{clock_};
  murmelo::testing::MemoryUserDefaults defaults_{queue_};
  murmelo::testing::FakeAppInfo appInfo_;
};

TEST_F(UpdatesPaneTest, ASegmentWritesTheChoiceAtOnce) {
  UpdatesSettingsView pane(defaults_, appInfo_);
  // Nothing is stored yet, so this is the fallback value.
  EXPECT_EQ(pane.updateChannelRaw(), "release");
  EXPECT_TRUE(pane.segment(UpdateChannel::release)->isChecked());
  EXPECT_EQ(pane.descriptionLabel()->text(), "Stable builds only.");
  pane.segment(UpdateChannel::alpha)->click();
  EXPECT_EQ(defaults_.stringValue(defaults_keys::kUpdateChannel), "alpha");
  EXPECT_EQ(pane.descriptionLabel()->text(), "Bleeding-edge builds. You'll also receive Beta and Release updates.");
  EXPECT_EQ(pane.segment(UpdateChannel::beta)->text(), "Beta");
}

TEST_F(UpdatesPaneTest, AnUnknownStoredValueReadsAsRelease) {
  // "Beta" differs from the known "beta" only in case, so matching must be case-sensitive.
  for (const char* stored : {"Beta", "nightly"}) {
    defaults_.set(defaults_keys::kUpdateChannel, std::string(stored));
    UpdatesSettingsView pane(defaults_, appInfo_);
    EXPECT_EQ(pane.descriptionLabel()->text(), "Stable builds only.") << stored;
  }
}

TEST_F(UpdatesPaneTest, TheNoticeWarnsOfAChannelBelowTheRunningBuilds) {
  const QString prefix = QStringLiteral("You're currently running a ");
  // A notice is expected only when the selected channel is more stable than the running build:
  // 2.0.0-Alpha.3 with beta has one, 2.0.0-beta.1 with alpha has none. A missing version has none
  // either.
  struct Case {
    std::optional<std::string> version;
    const char* selected;
    std::optional<QString> notice;
  } cases[] = {
      {"2.0.0-Alpha.3", "beta",
       prefix + "Alpha build. You'll switch to Beta on the next Beta update \u2014 Murmelo Updater won't downgrade in "
                "place."},
      {"2.0.0-Alpha.3", "release",
       prefix + "Alpha build. You'll switch to Release on the next Release update \u2014 Murmelo Updater won't "
                "downgrade in place."},
      {"2.0.0-Alpha.3", "alpha", std::nullopt},
      {"2.0.0-beta.1", "release",
       prefix + "Beta build. You'll switch to Release on the next Release update \u2014 Murmelo Updater won't "
                "downgrade in place."},
      {"2.0.0-beta.1", "beta", std::nullopt},
      {"2.0.0-beta.1", "alpha", std::nullopt},
      {"2.0.0", "release", std::nullopt},
      {std::nullopt, "release", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version.value_or("(none)") + " with " + c.selected);
    appInfo_.version = c.version;
    defaults_.set(defaults_keys::kUpdateChannel, std::string(c.selected));
    UpdatesSettingsView pane(defaults_, appInfo_);
    // A child widget's `isVisible()` stays false until its window is shown, so without this the
    // cases with a notice would fail.
    pane.show();
    // Compares optionals: an empty string would not pass for no notice.
    EXPECT_EQ(pane.downgradeNotice(), c.notice);
    EXPECT_EQ(pane.noticeRow()->isVisible(), c.notice.has_value());
    if (c.notice) {
      EXPECT_EQ(pane.noticeLabel()->text(), *c.notice);
    }
  }
}

TEST_F(UpdatesPaneTest, TheNoticeFollowsTheSegmentAtOnce) {
  appInfo_.version = "2.0.0-beta.1";
  UpdatesSettingsView pane(defaults_, appInfo_);
  pane.show();
  // With no stored channel the pane stands at release, above the running beta; the click on beta
  // then removes the reason for the notice.
  EXPECT_TRUE(pane.noticeRow()->isVisible());
  pane.segment(UpdateChannel::beta)->click();
  EXPECT_FALSE(pane.noticeRow()->isVisible());
}

}  // namespace
