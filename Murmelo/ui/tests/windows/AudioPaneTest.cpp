// The Audio pane: the picker writes the UID and the first matching name only
// when the user picks; a rebuilt list (refresh, store change) writes nothing;
// the warning names a missing device; the toggle writes both handle keys
// only on the user's change.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>

#include "murmelo/defaults/DefaultsKeys.hpp"
#include "murmelo/testing/FakeAudioRecorder.hpp"
#include "murmelo/testing/FakeClock.hpp"
#include "murmelo/testing/ManualMainQueue.hpp"
#include "murmelo/testing/MemoryUserDefaults.hpp"
#include "murmelo/ui/AudioSettingsView.hpp"
#include "support/UiTesting.hpp"

using namespace murmelo;
using namespace murmelo::ui;
namespace keys = murmelo::defaults_keys;

namespace {

// Exercises the audio settings pane against a settings store in memory and a recorder whose device
// list the tests edit. Data takes two paths: a pick or a click goes from the pane to the store,
// while a refresh, a show or a change in the store rebuilds what the pane displays. The tests tell
// the two apart by comparing writes() before and after, and they run queue_ first so that a
// delayed write would be counted.
class AudioPaneTest : public ::testing::Test {
 protected:
  AudioPaneTest() {
    uitest::offscreenApplication();
    recorder_.devices = {{1, "desk", "Desk Mic", 2}, {2, "usb", "USB Audio Device", 1}};
  }
  // The picker's entries as shown.
  static QStringList entries(const AudioSettingsView& pane) {
    QStringList texts;
    for (int i = 0; i < pane.inputPicker()->count(); ++i) texts += pane.inputPicker()->itemText(i);
    return texts;
  }
  // A pick in the picker, as the user makes it.
  static void pick(AudioSettingsView& pane, int index) { pane.inputPicker()->activated(index); }
  // An absent key gives no value, which differs from the empty string stored for System Default.
  std::optional<std::string> text(const char* key) const { return defaults_.stringValue(key); }

  // The order matters: the queue is built on the clock and the store on the queue.
  murmelo::testing::FakeClock clock_;
  murmelo::testing::ManualMainQueue queue_{clock_};
  murmelo::testing::MemoryUserDefaults defaults_{queue_};
  murmelo::testing::FakeAudioRecorder recorder_;
};

TEST_F(AudioPaneTest, AbsentKeysShowSystemDefaultAndWriteNothing) {
  AudioSettingsView pane(defaults_, recorder_);
  pane.show();
  EXPECT_EQ(entries(pane), (QStringList{"System Default", "Desk Mic (2 ch)", "USB Audio Device (1 ch)"}));
  EXPECT_EQ(pane.inputPicker()->currentText(), "System Default");
  EXPECT_FALSE(pane.handleTriggerToggle()->isChecked());
  EXPECT_FALSE(pane.warningLabel()->isVisible());
  // Runs what the pane may have queued while being shown, so a write made late would count as
  // well.
  queue_.runPending();
  EXPECT_EQ(defaults_.writes(), 0u);
}

TEST_F(AudioPaneTest, APickStoresTheUidAndTheFirstMatchingName) {
  // Both devices share the UID "desk", so the stored UID alone cannot tell them apart.
  recorder_.devices = {{1, "desk", "Desk Mic", 4}, {2, "desk", "Desk Mic Twin", 2}};
  AudioSettingsView pane(defaults_, recorder_);
  pane.show();
  EXPECT_EQ(pane.inputPicker()->itemText(1), "Desk Mic (4 ch)");
  // Entry 0 is System Default, so index 2 is the twin. The name stored is still "Desk Mic", that
  // of the first device with this UID.
  pick(pane, 2);
  EXPECT_EQ(text(keys::kSelectedDeviceUID), "desk");
  EXPECT_EQ(text(keys::kSelectedDeviceName), "Desk Mic");
  pick(pane, 0);
  // System Default is stored as two empty strings; the keys are not removed.
  EXPECT_EQ(text(keys::kSelectedDeviceUID), "");
  EXPECT_EQ(text(keys::kSelectedDeviceName), "");
  EXPECT_FALSE(pane.warningLabel()->isVisible());
}

TEST_F(AudioPaneTest, AMissingDeviceShowsAnEmptyPickerAndTheWarning) {
  struct Case {
    const char* name;
    QString warning;
  } cases[] = {
      {"Desk Mic", QStringLiteral("\u201CDesk Mic\u201D is unavailable. Choose another input or System Default.")},
      {"", QStringLiteral("The selected microphone is unavailable. Choose another input or System Default.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    defaults_.set(keys::kSelectedDeviceUID, std::string("gone"));
    defaults_.set(keys::kSelectedDeviceName, std::string(c.name));
    // Taken after the test's own two writes, so any further count comes from the pane.
    const std::size_t writes = defaults_.writes();
    AudioSettingsView pane(defaults_, recorder_);
    pane.show();
    // An index of -1 means no entry is selected: the pane does not fall back to System Default,
    // and the stored UID stays "gone".
    EXPECT_EQ(pane.inputPicker()->currentIndex(), -1);
    EXPECT_TRUE(pane.warningLabel()->isVisible());
    EXPECT_EQ(pane.warningLabel()->text(), c.warning);
    pane.refreshButton()->click();
    queue_.runPending();
    EXPECT_EQ(defaults_.writes(), writes);
    EXPECT_EQ(text(keys::kSelectedDeviceUID), "gone");
  }
}

TEST_F(AudioPaneTest, RefreshingAfterTheChosenDeviceVanishedWritesNothing) {
  AudioSettingsView pane(defaults_, recorder_);
  pane.show();
  pick(pane, 1);
  queue_.runPending();
  const std::size_t writes = defaults_.writes();
  // Removes "desk", the device picked above at index 1.
  recorder_.devices.erase(recorder_.devices.begin());
  pane.refreshButton()->click();
  queue_.runPending();
  EXPECT_EQ(defaults_.writes(), writes);
  EXPECT_EQ(text(keys::kSelectedDeviceUID), "desk");
  EXPECT_EQ(pane.inputPicker()->currentIndex(), -1);
  EXPECT_EQ(pane.warningLabel()->text(),
            QStringLiteral("\u201CDesk Mic\u201D is unavailable. Choose another input or System Default."));
  // Plugged back in, it is offered again after the next refresh only.
  recorder_.devices.insert(recorder_.devices.begin(), {1, "desk", "Desk Mic", 2});
  // The device is back in the recorder's list, but the pane still shows the list it read at the
  // last refresh.
  EXPECT_TRUE(pane.warningLabel()->isVisible());
  pane.refreshButton()->click();
  EXPECT_EQ(pane.inputPicker()->currentText(), "Desk Mic (2 ch)");
  EXPECT_FALSE(pane.warningLabel()->isVisible());
}

TEST_F(AudioPaneTest, ADeviceConnectedWhileShownIsOfferedAfterAShowOrRefresh) {
  AudioSettingsView pane(defaults_, recorder_);
  pane.show();
  recorder_.devices.push_back({3, "new", "Headset", 1});
  // System Default and the two first devices make three; the headset becomes the fourth once the
  // pane is shown again.
  EXPECT_EQ(pane.inputPicker()->count(), 3);
  pane.hide();
  pane.show();
  EXPECT_EQ(pane.inputPicker()->count(), 4);
  EXPECT_EQ(pane.inputPicker()->itemText(3), "Headset (1 ch)");
}

TEST_F(AudioPaneTest, AChangeInTheStoreShowsWithoutWriting) {
  AudioSettingsView pane(defaults_, recorder_);
  pane.show();
  // Changes made this way are not counted by writes(), so the 0 expected at the end covers the
  // pane alone.
  defaults_.setFromOutside(keys::kSelectedDeviceUID, std::string("usb"));
  defaults_.setFromOutside(keys::kUseTingHandleTrigger, true);
  queue_.runPending();
  EXPECT_EQ(pane.inputPicker()->currentText(), "USB Audio Device (1 ch)");
  EXPECT_TRUE(pane.handleTriggerToggle()->isChecked());
  EXPECT_EQ(defaults_.writes(), 0u);
}

TEST_F(AudioPaneTest, TheToggleWritesBothKeysOnlyOnTheUsersChange) {
  defaults_.set(keys::kUseTingHandleTrigger, true);
  // Leaves out the test's own write, so showing a toggle that is already on must add nothing.
  const std::size_t writes = defaults_.writes();
  AudioSettingsView pane(defaults_, recorder_);
  pane.show();
  queue_.runPending();
  EXPECT_TRUE(pane.handleTriggerToggle()->isChecked());
  EXPECT_EQ(defaults_.writes(), writes);
  // The toggle starts checked, so the first click stores false under both keys and the second
  // stores true.
  pane.handleTriggerToggle()->click();
  EXPECT_FALSE(defaults_.boolValue(keys::kUseTingHandleTrigger));
  // Compares the stored value itself, because a key that was not written could also read as false
  // through boolValue.
  EXPECT_EQ(defaults_.value(keys::kUseTingAdapter), DefaultsValue(false));
  pane.handleTriggerToggle()->click();
  EXPECT_TRUE(defaults_.boolValue(keys::kUseTingHandleTrigger));
  EXPECT_TRUE(defaults_.boolValue(keys::kUseTingAdapter));
}

}  // namespace
