// The settings window's content: a sidebar with the fixed items ("Audio",
// "Glossary", "Updates"), a "Filter apps" field and the installed
// applications (under "Featured" and "All Apps", or "Apps"), beside the pane
// of the selection; the round "Report a bug" button floats in the
// bottom-trailing corner.
#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "murmelo/foundation/Subscription.hpp"
#include "murmelo/seams/InstalledApps.hpp"
#include "murmelo/ui/GlossaryListView.hpp"

class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QScrollArea;
class QSplitter;
class QVBoxLayout;

namespace logcollector::ui {
class BugReportButton;
}

namespace murmelo {
class AppInfo;
class AudioRecorder;
class GlossarySettings;
class MainQueue;
class PromptModeSettings;
class UserDefaults;
}  // namespace murmelo

namespace murmelo::ui {

// What the sidebar has selected: a fixed item or an application.
struct SettingsSelection {
  enum class Kind { audio, glossary, updates, app };
  Kind kind = Kind::audio;
  std::string bundleID;  // of `app`

  static SettingsSelection app(std::string bundleID) { return {Kind::app, std::move(bundleID)}; }
  bool operator==(const SettingsSelection&) const = default;
};

// One application of the sidebar: its 22 by 22 icon, its name on one line
// and the name of its prompt group as a badge. Main thread only.
class AppRow : public QWidget {
 public:
  AppRow(const InstalledApp& app, std::optional<std::string> groupName, QWidget* parent = nullptr);

  const InstalledApp& app() const { return app_; }
  void setGroupName(const std::optional<std::string>& groupName);
  // The badge's text; empty without a group.
  QString badgeText() const;
  bool hasBadge() const;
  QLabel* iconLabel() const { return icon_; }
  QLabel* nameLabel() const { return name_; }
  // Follows the list's selection with the text colour (the badge's too).
  void setSelected(bool selected);
  QLabel* badgeLabel() const { return badge_; }

 private:
  // The badge's colours on the sidebar, or on the selection.
  void styleBadge(bool selected);

  InstalledApp app_;
  QLabel* icon_ = nullptr;
  QLabel* name_ = nullptr;
  QLabel* badge_ = nullptr;
};

// A widget: main thread only. Everything in the environment and the two
// models outlive it.
class PromptModeSettingsView : public QWidget {
 public:
  struct Environment {
    MainQueue& queue;
    UserDefaults& defaults;
    const AppInfo& appInfo;
    AudioRecorder& recorder;
    InstalledAppsScanner& scanner;
    GlossaryServicesBanner::Environment banner = GlossaryServicesBanner::systemEnvironment();
  };
  static constexpr int kMinimumWidth = 880, kMinimumHeight = 680;
  static constexpr int kSidebarMinimumWidth = 260, kDetailMinimumWidth = 460;

  PromptModeSettingsView(Environment environment, PromptModeSettings& settings, GlossarySettings& glossary,
                         QWidget* parent = nullptr);
  ~PromptModeSettingsView() override;

  // The applications that are always offered first when installed.
  static const std::unordered_set<std::string>& featuredBundleIDs();

  // Empty until the task queued on the first show has taken the scanner's list.
  const std::vector<InstalledApp>& apps() const { return apps_; }
  const std::optional<SettingsSelection>& selection() const { return selection_; }
  // Selects like a click in the sidebar (a hidden row too).
  void select(const std::optional<SettingsSelection>& selection);
  QString search() const;
  void setSearch(const QString& text);

  // The applications whose names hold the trimmed filter text (all of them
  // for an empty one), in the order of apps().
  std::vector<InstalledApp> filteredApps() const;
  std::vector<InstalledApp> featuredApps() const;
  std::vector<InstalledApp> otherApps() const;
  // The selected application as apps() lists it.
  std::optional<InstalledApp> selectedApp() const;

  // The sidebar's visible rows, top to bottom: headers as "# Featured".
  QStringList sidebarRows() const;
  AppRow* appRow(const std::string& bundleID) const;
  QLineEdit* filterField() const { return filter_; }
  QListWidget* sidebar() const { return list_; }
  QSplitter* splitter() const { return splitter_; }
  // The pane of the selection.
  QWidget* detail() const { return pane_; }
  logcollector::ui::BugReportButton* reportBugButton() const { return bugButton_; }
  // Lowers the least size below 880 by 680 to `size` (a screen too small
  // for it); the panes then scroll.
  void setFittedMinimumSize(const QSize& size);

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void setApps(std::vector<InstalledApp> apps);
  void rebuildList();
  void applyFilter();
  void updateBadges();
  void syncListSelection();
  void showDetail();
  QWidget* makePane();
  void placeBugButton();
  bool matches(std::size_t index, const QString& needle) const;

  Environment environment_;
  PromptModeSettings& settings_;
  GlossarySettings& glossary_;
  std::vector<InstalledApp> apps_;
  QStringList foldedNames_;  // apps_' names in the locale's lower case
  std::optional<SettingsSelection> selection_ = SettingsSelection{};
  std::optional<SettingsSelection> shownPane_;
  bool paneShown_ = false;
  bool loadQueued_ = false;
  bool syncing_ = false;

  QSplitter* splitter_ = nullptr;
  QLineEdit* filter_ = nullptr;
  QListWidget* list_ = nullptr;
  QListWidgetItem* featuredHeader_ = nullptr;
  QListWidgetItem* appsHeader_ = nullptr;
  QWidget* sidebar_ = nullptr;
  QWidget* detailHolder_ = nullptr;
  QScrollArea* detailScroll_ = nullptr;
  QVBoxLayout* detailLayout_ = nullptr;
  QWidget* pane_ = nullptr;
  logcollector::ui::BugReportButton* bugButton_ = nullptr;
  Subscription groupsObserver_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace murmelo::ui
