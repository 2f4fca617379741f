/*
 * Builds the pane that picks a microphone and switches the handle trigger, treating the defaults
 * store as the one source of what is shown. A click writes through store(), and render() reads the
 * store back into the controls; a change reported by the store's observer takes the same way.
 * Device lists come by callback into inputDevices_, which the picker, the warning and the name
 * lookup share. Each device request carries a number from listsAsked_, so a late answer cannot
 * replace a newer one.
 */
#include "murmelo/ui/AudioSettingsView.hpp"

#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QShowEvent>

#include "murmelo/defaults/DefaultsKeys.hpp"
#include "murmelo/seams/AudioRecorder.hpp"
#include "murmelo/seams/UserDefaults.hpp"
#include "murmelo/ui/Appearance.hpp"
#include "unilog/Log.hpp"

namespace murmelo::ui {

namespace {

QString qt(const std::string& text) { return QString::fromStdString(text); }

QLabel* note(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  ui::setFont(label, TextStyle::footnote);
  setTextColor(label, ColorRole::secondary);
  return label;
}

}  // namespace

// A device named "USB Mic" with two input channels reads "USB Mic (2 ch)".
QString inputDeviceTitle(const AudioInputDevice& device) {
  return QStringLiteral("%1 (%2 ch)").arg(qt(device.name)).arg(device.inputChannels);
}

AudioSettingsView::AudioSettingsView(UserDefaults& defaults, AudioRecorder& recorder, QWidget* parent)
    : QWidget(parent), defaults_(defaults), recorder_(recorder) {
  setObjectName("audioPane");
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(20, 20, 20, 20);
  page->setSpacing(12);
  auto* heading = new QLabel(QStringLiteral("Audio"), this);
  QFont headingFont = ui::font(TextStyle::headline);
  // Scales whatever size the headline style gives, so 10 pt becomes 13 pt.
  headingFont.setPointSizeF(headingFont.pointSizeF() * 1.3);
  heading->setFont(headingFont);
  page->addWidget(heading);

  auto* microphone = new QGroupBox(QStringLiteral("Microphone"), this);
  auto* micRows = new QVBoxLayout(microphone);
  micRows->setSpacing(8);
  auto* pickerRow = new QHBoxLayout();
  auto* listenTo = new QLabel(QStringLiteral("Listen to"), microphone);
  pickerRow->addWidget(listenTo);
  pickerRow->addStretch(1);
  picker_ = new QComboBox(microphone);
  picker_->setObjectName("inputPicker");
  picker_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  picker_->setMinimumWidth(200);
  // Ties the label to the picker, so that assistive tools can read "Listen to" as the picker's
  // name.
  listenTo->setBuddy(picker_);
  pickerRow->addWidget(picker_);
  micRows->addLayout(pickerRow);
  warning_ = new QLabel(microphone);
  warning_->setObjectName("unavailableDeviceWarning");
  warning_->setWordWrap(true);
  ui::setFont(warning_, TextStyle::footnote);
  setTextColor(warning_, ColorRole::warning);
  micRows->addWidget(warning_);
  refreshButton_ = new QPushButton(QStringLiteral("Refresh Inputs"), microphone);
  micRows->addWidget(refreshButton_, 0, Qt::AlignLeft);
  micRows->addWidget(note(QStringLiteral("System Default follows the default input chosen in the system's sound "
                                         "settings. Changes apply to the next keyboard-initiated recording."),
                          microphone));
  page->addWidget(microphone);

  auto* handle = new QGroupBox(QStringLiteral("Ting Handle"), this);
  auto* handleRows = new QVBoxLayout(handle);
  handleRows->setSpacing(8);
  handleToggle_ = new QCheckBox(QString::fromUtf8(kHandleTriggerSettingTitle), handle);
  handleToggle_->setObjectName("handleTriggerToggle");
  handleRows->addWidget(handleToggle_);
  handleRows->addWidget(note(QStringLiteral("Squeeze the ting handle to record and release to transcribe, capturing "
                                            "from the \"%1\". When off, the keyboard shortcut uses the microphone "
                                            "selection above.")
                                 .arg(QString::fromUtf8(kHandleAdapterInputName)),
                             handle));
  page->addWidget(handle);
  page->addStretch(1);

  // Only the user's own choices write: a list rebuilt by a refresh or a
  // change of the store leaves the stored values alone.
  QObject::connect(picker_, &QComboBox::activated, this,
                   [this](int index) { selectInputDevice(picker_->itemData(index).toString().toStdString()); });
  QObject::connect(refreshButton_, &QPushButton::clicked, this, [this] { refreshInputDevices(); });
  // The adapter key follows the trigger so keyboard recordings use the
  // handle's input too; the state hub starts or stops the handle monitor.
  QObject::connect(handleToggle_, &QCheckBox::clicked, this, [this](bool on) {
    // Two separate writes, each with its own catch in store(): if the first fails, the second is
    // still tried.
    store(defaults_keys::kUseTingHandleTrigger, on);
    store(defaults_keys::kUseTingAdapter, on);
  });

  // The QPointer turns null once the view is destroyed, so a notice that arrives late does
  // nothing.
  defaultsObserver_ = defaults_.observe([self = QPointer<AudioSettingsView>(this)] {
    if (self) self->render();
  });
  // Fills the controls from the store before a device list has come; until then the picker holds
  // System Default alone.
  render();
}

void AudioSettingsView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Spontaneous show events come from the window system, such as a restore from minimized. Only a
  // show made by the program itself asks for a new list.
  if (!event->spontaneous()) refreshInputDevices();
}

void AudioSettingsView::refreshInputDevices() {
  // Asked without holding the main thread (a sound server that does not
  // answer takes its bound); the newest list asked for is the one shown.
  const std::uint64_t asked = ++listsAsked_;
  recorder_.requestInputDevices(
      [self = QPointer<AudioSettingsView>(this), asked](std::vector<AudioInputDevice> devices) {
        // If requests 1 and 2 are both out, listsAsked_ is 2: the answer to 1 is dropped even when
        // it comes last. The null check on self must stay first, as the comparison reads the view.
        if (!self || asked != self->listsAsked_) return;
        self->inputDevices_ = std::move(devices);
        self->render();
      });
}

// Stores the device's name beside its uid, because the name can no longer be looked up once the
// device has left the list. An empty uid means System Default and stores an empty name; a uid that
// is not listed does so too.
void AudioSettingsView::selectInputDevice(const std::string& uid) {
  store(defaults_keys::kSelectedDeviceUID, uid);
  std::string name;
  if (!uid.empty()) {
    for (const AudioInputDevice& device : inputDevices_) {
      if (device.uid == uid) {
        name = device.name;
        break;
      }
    }
  }
  store(defaults_keys::kSelectedDeviceName, std::move(name));
  // Draws from the store and not from the click, so after a failed write the picker shows what the
  // store still holds.
  render();
}

QString AudioSettingsView::unavailableDeviceLabel() const {
  const std::string name = defaults_.stringValue(defaults_keys::kSelectedDeviceName).value_or("");
  if (name.empty()) return QStringLiteral("The selected microphone");
  return QStringLiteral("\u201C%1\u201D").arg(qt(name));
}

// System Default, an empty uid, has no warning because it names no particular device. Any other
// uid must match a listed device exactly, so an empty list makes every stored uid count as
// unavailable.
std::optional<QString> AudioSettingsView::unavailableWarning() const {
  const std::string uid = defaults_.stringValue(defaults_keys::kSelectedDeviceUID).value_or("");
  if (uid.empty()) return std::nullopt;
  for (const AudioInputDevice& device : inputDevices_) {
    if (device.uid == uid) return std::nullopt;
  }
  return unavailableDeviceLabel() + QStringLiteral(" is unavailable. Choose another input or System Default.");
}

void AudioSettingsView::render() {
  const QString uid = qt(defaults_.stringValue(defaults_keys::kSelectedDeviceUID).value_or(""));
  {
    // Clearing and refilling moves the current index several times; the blocker keeps those steps
    // from going out as changes. It ends with this inner scope.
    const QSignalBlocker quiet(picker_);
    picker_->clear();
    // Carries an empty uid as its data, so findData() below lands here when no device is stored.
    // For a uid it cannot find it returns -1, which clears the selection.
    picker_->addItem(QStringLiteral("System Default"), QString());
    for (const AudioInputDevice& device : inputDevices_) picker_->addItem(inputDeviceTitle(device), qt(device.uid));
    // An unknown device selects nothing: the picker shows empty.
    picker_->setCurrentIndex(picker_->findData(uid));
  }
  const auto warning = unavailableWarning();
  warning_->setText(warning.value_or(QString()));
  warning_->setVisible(warning.has_value());
  const QSignalBlocker quiet(handleToggle_);
  handleToggle_->setChecked(defaults_.boolValue(defaults_keys::kUseTingHandleTrigger));
}

// Runs inside Qt slots, which exceptions must not leave, so a failed write is logged and goes no
// further.
void AudioSettingsView::store(const char* key, bool value) {
  try {
    defaults_.set(key, value);
  } catch (const std::exception& error) {
    unilog::Logger("com.kelvra.murmelo", "settings")
        .error(std::string("an audio setting was not stored: ") + error.what());
  }
}

// Callers must pass a real std::string: a bare string literal would pick the bool overload, since
// pointer to bool is a built-in conversion and is preferred.
void AudioSettingsView::store(const char* key, std::string value) {
  try {
    defaults_.set(key, std::move(value));
  } catch (const std::exception& error) {
    unilog::Logger("com.kelvra.murmelo", "settings")
        .error(std::string("an audio setting was not stored: ") + error.what());
  }
}

}  // namespace murmelo::ui
