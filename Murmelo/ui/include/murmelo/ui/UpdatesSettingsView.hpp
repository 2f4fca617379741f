// The settings window's "Updates" pane: the update channel as a segmented
// picker that writes "UpdateChannel" at once, the chosen channel's
// description, and a warning when the choice is below the running build's
// channel (the updater does not install an older build over a newer one).
#pragma once

#include <QString>
#include <QWidget>
#include <array>
#include <optional>

#include "murmelo/foundation/Subscription.hpp"
#include "murmelo/updates/UpdateChannel.hpp"

class QAbstractButton;
class QLabel;

namespace murmelo {
class UserDefaults;
class AppInfo;
}  // namespace murmelo

namespace murmelo::ui {

// A widget: main thread only. The defaults and the app information outlive it.
class UpdatesSettingsView : public QWidget {
 public:
  UpdatesSettingsView(UserDefaults& defaults, const AppInfo& appInfo, QWidget* parent = nullptr);

  // The stored raw value ("release" when absent).
  QString updateChannelRaw() const;
  // Chooses a channel, as a click on its segment does.
  void select(UpdateChannel channel);
  std::optional<QString> downgradeNotice() const;

  QAbstractButton* segment(UpdateChannel channel) const {
    return segments_[std::size_t(UpdateChannel::Value(channel))];
  }
  QLabel* descriptionLabel() const { return description_; }
  // Visible only while there is a notice.
  QWidget* noticeRow() const { return noticeRow_; }
  QLabel* noticeLabel() const { return notice_; }

 private:
  void refresh();

  UserDefaults& defaults_;
  const AppInfo& appInfo_;
  std::array<QAbstractButton*, 3> segments_{};
  QLabel* description_ = nullptr;
  QWidget* noticeRow_ = nullptr;
  QLabel* notice_ = nullptr;
  Subscription defaultsObserver_;
};

}  // namespace murmelo::ui
