// The settings window's "Glossary" pane: the glossary as a table of heard
// forms and replacements edited in place (every keystroke stored), rows
// deleted without asking, an add row, and above them the banner asking for
// a keyboard shortcut that runs the "Add to Murmelo Glossary" command until
// the desktop has one or the banner is dismissed.
#pragma once

#include <QFrame>
#include <QString>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <vector>

#include "murmelo/foundation/Subscription.hpp"
#include "murmelo/foundation/Uuid.hpp"

class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace murmelo {
class GlossarySettings;
struct GlossaryEntry;
class UserDefaults;
}  // namespace murmelo

namespace murmelo::ui {

// The banner. A widget: main thread only; the defaults outlive it.
class GlossaryServicesBanner : public QFrame {
 public:
  struct Environment {
    // Whether the desktop has a shortcut for the command (read at creation
    // and at each activation of the application while the banner shows).
    std::function<bool()> isServiceEnabled;
    // Opens the desktop's keyboard-shortcut settings; none when no known
    // settings program is installed, and then the banner has no button.
    std::function<void()> openServicesSettings;
    // Where shortcuts are made in those settings; empty when not known.
    QString settingsRoute;
    // The command line the shortcut runs.
    QString command = QStringLiteral("murmelo --add-to-glossary");
  };
  // The custom shortcuts of GNOME, KDE and Xfce, and the running desktop's
  // keyboard settings.
  static Environment systemEnvironment();

  GlossaryServicesBanner(UserDefaults& defaults, Environment environment, QWidget* parent = nullptr);

  bool dismissed() const;
  bool serviceEnabled() const { return serviceEnabled_; }
  bool shown() const { return !dismissed() && !serviceEnabled_; }
  void refreshServiceStatus();

  QToolButton* dismissButton() const { return dismiss_; }
  QPushButton* openSettingsButton() const { return open_; }
  QLabel* bodyLabel() const { return body_; }

 private:
  void render();

  UserDefaults& defaults_;
  Environment environment_;
  bool serviceEnabled_ = false;
  QToolButton* dismiss_ = nullptr;
  QPushButton* open_ = nullptr;
  QLabel* body_ = nullptr;
  Subscription defaultsObserver_;
};

// One row: the entry's two fields and its delete button. Main thread only.
class GlossaryRow : public QWidget {
 public:
  GlossaryRow(GlossarySettings& glossary, const GlossaryEntry& entry, QWidget* parent = nullptr);
  const Uuid& id() const { return id_; }
  // Shows the entry's texts; a field already showing its text is left alone
  // (its cursor, selection and focus stay).
  void display(const GlossaryEntry& entry);

  QLineEdit* heardField() const { return heard_; }
  QLineEdit* correctField() const { return correct_; }
  QToolButton* deleteButton() const { return delete_; }

 private:
  // The edited field's full text into the current entry with this id.
  void commit(bool heard, const QString& text);

  GlossarySettings& glossary_;
  Uuid id_;
  QLineEdit* heard_ = nullptr;
  QLineEdit* correct_ = nullptr;
  QToolButton* delete_ = nullptr;
};

// The pane. A widget: main thread only; the glossary and defaults outlive it.
class GlossaryListView : public QWidget {
 public:
  GlossaryListView(GlossarySettings& glossary, UserDefaults& defaults,
                   GlossaryServicesBanner::Environment environment = GlossaryServicesBanner::systemEnvironment(),
                   QWidget* parent = nullptr);

  // Both add fields hold more than white space.
  bool canAdd() const;
  // Adds or updates the entry of the add fields, empties them and puts the
  // focus into "Heard form"; nothing when canAdd() is false.
  void addEntry();

  GlossaryServicesBanner* banner() const { return banner_; }
  QLabel* emptyText() const { return empty_; }
  QWidget* table() const { return table_; }
  // The rows, top to bottom.
  std::vector<GlossaryRow*> rows() const;
  QLineEdit* newHeardField() const { return newHeard_; }
  QLineEdit* newCorrectField() const { return newCorrect_; }
  QPushButton* addButton() const { return add_; }

 private:
  // Rows follow the entries by id: kept rows are updated in place.
  void render();

  GlossarySettings& glossary_;
  GlossaryServicesBanner* banner_ = nullptr;
  QLabel* empty_ = nullptr;
  QWidget* table_ = nullptr;
  QVBoxLayout* rowsLayout_ = nullptr;
  QWidget* filler_ = nullptr;
  QLineEdit* newHeard_ = nullptr;
  QLineEdit* newCorrect_ = nullptr;
  QPushButton* add_ = nullptr;
  Subscription entriesObserver_;
};

}  // namespace murmelo::ui
