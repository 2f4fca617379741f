// The settings window's pane for an application of the sidebar: whether its
// dictations are rewritten into prompts, its prompt group (picked, taken away
// or made new in the "New Prompt Group" dialog) and the editor of that group.
// The pane keeps no copy of a group: it reads the shared settings whenever
// they change, and every edit goes straight to one of their operations.
#pragma once

#include <QDialog>
#include <QString>
#include <QWidget>
#include <optional>
#include <string>
#include <vector>

#include "murmelo/foundation/Subscription.hpp"
#include "murmelo/prompt/PromptModeGroup.hpp"
#include "murmelo/seams/InstalledApps.hpp"

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QStackedLayout;

namespace murmelo {
class PromptModeSettings;
}

namespace murmelo::ui {

// The "Used by" line of a group: the installed members' names in the
// locale's case-insensitive order, four at most and "+ N more"; without an
// installed member, the number of members.
QString usedByText(const PromptModeGroup& group, const std::vector<InstalledApp>& apps);

// "New Prompt Group": asks for the name of a group that `appName` starts.
// Window-modal over its parent's window. Main thread only.
class NewPromptGroupDialog : public QDialog {
 public:
  NewPromptGroupDialog(const QString& appName, QWidget* parent);

  // The typed name without white space at the ends.
  QString trimmedName() const;
  QLineEdit* nameField() const { return name_; }
  QPushButton* createButton() const { return create_; }
  QPushButton* cancelButton() const { return cancel_; }
  QLabel* messageLabel() const { return message_; }

  // A blank name leaves the dialog open.
  void accept() override;

 private:
  QLineEdit* name_ = nullptr;
  QLabel* message_ = nullptr;
  QPushButton* create_ = nullptr;
  QPushButton* cancel_ = nullptr;
};

// A widget: main thread only. The settings outlive it.
class PromptDetailView : public QWidget {
 public:
  PromptDetailView(PromptModeSettings& settings, std::optional<InstalledApp> selectedApp,
                   std::vector<InstalledApp> apps, QWidget* parent = nullptr);

  const std::optional<InstalledApp>& selectedApp() const { return selectedApp_; }
  // The application's group as the pane shows it (the first one listing it).
  std::optional<PromptModeGroup> currentGroup() const;

  // Opens the new-group dialog with an empty name (window-modal; returns at once).
  void showNewGroupDialog();
  NewPromptGroupDialog* newGroupDialog() const { return dialog_; }

  QWidget* emptyState() const { return empty_; }
  QComboBox* groupPicker() const { return picker_; }
  QLabel* notInGroupText() const { return notInGroup_; }
  QWidget* editor() const { return editor_; }
  QLineEdit* nameField() const { return name_; }
  QComboBox* modelPicker() const { return model_; }
  QComboBox* effortPicker() const { return effort_; }
  QLineEdit* minWordCountField() const { return minWords_; }
  QLabel* minWordCountUnit() const { return unit_; }
  QPlainTextEdit* promptEditor() const { return prompt_; }
  QLabel* usedByLabel() const { return usedBy_; }
  QPushButton* deleteButton() const { return delete_; }

 private:
  QWidget* buildEditor(QWidget* parent);
  // Shows the groups as stored; fields already showing their value are left
  // alone, so a keystroke's own store keeps the cursor and the focus.
  void render();
  // The group with the shown id, edited and stored; nothing when it is gone.
  template <typename Edit>
  void editGroup(Edit edit);
  void pick(int index);
  void commitMinWordCount();
  void createGroup();

  PromptModeSettings& settings_;
  std::optional<InstalledApp> selectedApp_;
  std::vector<InstalledApp> apps_;
  // The group the editor edits.
  std::optional<Uuid> shownGroup_;

  QWidget* empty_ = nullptr;
  QWidget* content_ = nullptr;
  QComboBox* picker_ = nullptr;
  QLabel* notInGroup_ = nullptr;
  QWidget* editor_ = nullptr;
  QLineEdit* name_ = nullptr;
  QComboBox* model_ = nullptr;
  QComboBox* effort_ = nullptr;
  QLineEdit* minWords_ = nullptr;
  QLabel* unit_ = nullptr;
  QPlainTextEdit* prompt_ = nullptr;
  QLabel* usedBy_ = nullptr;
  QPushButton* delete_ = nullptr;
  NewPromptGroupDialog* dialog_ = nullptr;
  Subscription groupsObserver_;
};

}  // namespace murmelo::ui
