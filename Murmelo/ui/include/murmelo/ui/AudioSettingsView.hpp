// The settings window's "Audio" pane: the microphone that keyboard-started
// recordings use and the handle trigger, written straight to the user's
// defaults (the recorder and the state hub read the same keys). The pane
// keeps only the device list, fetched each time it comes on screen and on
// "Refresh Inputs".
#pragma once

#include <QString>
#include <QWidget>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "murmelo/audio/AudioInputDevice.hpp"
#include "murmelo/foundation/Subscription.hpp"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;

namespace murmelo {
class AudioRecorder;
class UserDefaults;
}  // namespace murmelo

namespace murmelo::ui {

// A widget: main thread only. The defaults and the recorder outlive it.
class AudioSettingsView : public QWidget {
 public:
  AudioSettingsView(UserDefaults& defaults, AudioRecorder& recorder, QWidget* parent = nullptr);

  // Replaces the offered devices with the recorder's list once it comes
  // (without holding the main thread); stores nothing.
  void refreshInputDevices();
  // The user's choice: stores the UID and the name of the first listed
  // device with that UID (empty when none matches, as for "System Default").
  void selectInputDevice(const std::string& uid);
  // The missing device as the warning names it.
  QString unavailableDeviceLabel() const;
  // The warning's text while the stored device is not listed.
  std::optional<QString> unavailableWarning() const;

  const std::vector<AudioInputDevice>& inputDevices() const { return inputDevices_; }
  QComboBox* inputPicker() const { return picker_; }
  QLabel* warningLabel() const { return warning_; }
  QPushButton* refreshButton() const { return refreshButton_; }
  QCheckBox* handleTriggerToggle() const { return handleToggle_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  // Shows the stored values; writes nothing.
  void render();
  void store(const char* key, bool value);
  void store(const char* key, std::string value);

  UserDefaults& defaults_;
  AudioRecorder& recorder_;
  std::vector<AudioInputDevice> inputDevices_;
  std::uint64_t listsAsked_ = 0;
  QComboBox* picker_ = nullptr;
  QLabel* warning_ = nullptr;
  QPushButton* refreshButton_ = nullptr;
  QCheckBox* handleToggle_ = nullptr;
  Subscription defaultsObserver_;
};

// "Desk Mic (2 ch)".
QString inputDeviceTitle(const AudioInputDevice& device);

}  // namespace murmelo::ui
