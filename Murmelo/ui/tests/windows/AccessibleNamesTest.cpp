// Every control of every window has a name a screen reader says (its text,
// its label's, or one given to it): a button that shows only a mark or a
// field that shows only a placeholder is otherwise read as "button" or
// "text". So do the scroll bars (also those that show only once there is
// more to see) and the split pane. The names are read through Qt's accessibility interfaces, which
// the accessibility bus hands on as they are.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractScrollArea>
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <string>

#include "logcollector/ui/BugReportView.hpp"
#include "logcollector/ui/FilePicker.hpp"
#include "murmelo/glossary/GlossarySettings.hpp"
#include "murmelo/prompt/StoredPromptModeSettings.hpp"
#include "murmelo/testing/AppHarness.hpp"
#include "murmelo/testing/FakeInstalledApps.hpp"
#include "murmelo/ui/AudioFilePanel.hpp"
#include "murmelo/ui/FloatingNotes.hpp"
#include "murmelo/ui/GlossaryPopupWindow.hpp"
#include "murmelo/ui/PromptDetailView.hpp"
#include "murmelo/ui/PromptModeSettingsWindow.hpp"
#include "murmelo/ui/PromptWindow.hpp"
#include "support/SettingsFixture.hpp"
#include "support/UiTesting.hpp"

using namespace murmelo;
using namespace murmelo::ui;

namespace {

QString accessibleName(QObject* object) {
  QAccessibleInterface* face = QAccessible::queryAccessibleInterface(object);
  return face ? face->text(QAccessible::Name).trimmed() : QString();
}

// The controls shown in `window` that a screen reader would name by their
// kind alone, and the items of its lists likewise.
// The scroll area whose scroll bar `widget` is, when it is one that shows
// (now, or once the area's content is larger than the area).
QAbstractScrollArea* scrollBarsArea(QWidget* widget, QWidget* window) {
  auto* bar = qobject_cast<QScrollBar*>(widget);
  QWidget* parent = bar ? bar->parentWidget() : nullptr;
  while (parent && !qobject_cast<QAbstractScrollArea*>(parent)) parent = parent->parentWidget();
  auto* area = qobject_cast<QAbstractScrollArea*>(parent);
  if (!area || !area->isVisibleTo(window)) return nullptr;
  const bool vertical = bar->orientation() == Qt::Vertical;
  if (bar != (vertical ? area->verticalScrollBar() : area->horizontalScrollBar())) return nullptr;
  const auto policy = vertical ? area->verticalScrollBarPolicy() : area->horizontalScrollBarPolicy();
  return policy == Qt::ScrollBarAlwaysOff ? nullptr : area;
}

QStringList unnamedControls(QWidget* window) {
  QStringList unnamed;
  for (QWidget* widget : window->findChildren<QWidget*>()) {
    // (A field's clear button shows once there is text to clear, a scroll
    // bar once there is more to see.)
    const bool fieldButton = qobject_cast<QAbstractButton*>(widget) && qobject_cast<QLineEdit*>(widget->parentWidget());
    QAbstractScrollArea* scrolled = scrollBarsArea(widget, window);
    const bool scrollBar = scrolled != nullptr;
    if ((!widget->isVisibleTo(window) && !fieldButton && !scrollBar) || !widget->isEnabled()) continue;
    // Scroll bars and split panes too: a screen reader lists them among a
    // window's parts, though Tab passes them by.
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(widget);
    const QAccessible::Role role = face ? face->role() : QAccessible::NoRole;
    const bool control = qobject_cast<QAbstractButton*>(widget) || qobject_cast<QLineEdit*>(widget) ||
                         qobject_cast<QPlainTextEdit*>(widget) || qobject_cast<QComboBox*>(widget) ||
                         (widget->focusPolicy() & Qt::TabFocus) || scrollBar || role == QAccessible::ScrollBar ||
                         role == QAccessible::Splitter || role == QAccessible::Slider;
    // A field inside another control (a combo box's) is named by it.
    if (!control || qobject_cast<QComboBox*>(widget->parentWidget())) continue;
    QString what = QString::fromLatin1(widget->metaObject()->className()) + QLatin1Char('#') + widget->objectName() +
                   QStringLiteral(" in ") + window->objectName();
    if (scrolled) {
      what += QStringLiteral(", of ") + QString::fromLatin1(scrolled->metaObject()->className()) + QLatin1Char('#') +
              scrolled->objectName();
    }
    if (accessibleName(widget).isEmpty()) unnamed += what;
    if (auto* view = qobject_cast<QAbstractItemView*>(widget)) {
      QAccessibleInterface* face = QAccessible::queryAccessibleInterface(view);
      for (int i = 0; face && i < face->childCount(); ++i) {
        QAccessibleInterface* item = face->child(i);
        if (item && !item->state().invisible && item->text(QAccessible::Name).trimmed().isEmpty()) {
          unnamed += what + QStringLiteral(", item ") + QString::number(i);
        }
      }
    }
  }
  return unnamed;
}

class AccessibleNamesTest : public uitest::SettingsFixture {
 protected:
  AccessibleNamesTest() { state_->glossary().addOrUpdate("cube control", "kubectl"); }

  void expectNamed(QWidget* window, const std::string& what) {
    ASSERT_NE(window, nullptr) << what;
    QApplication::processEvents();
    EXPECT_EQ(unnamedControls(window), QStringList()) << what;
  }
};

TEST_F(AccessibleNamesTest, EveryControlOfEveryWindowHasAName) {
  window_.show(groups_, state_->glossary());
  app_.queue.runPending();
  PromptModeSettingsView& view = *window_.view();
  using Kind = SettingsSelection::Kind;
  const std::pair<std::string, SettingsSelection> panes[] = {
      {"Audio", {Kind::audio, {}}},
      {"Glossary", {Kind::glossary, {}}},
      {"Updates", {Kind::updates, {}}},
      {"a group's application", SettingsSelection::app("kitty")},
      {"an application in no group", SettingsSelection::app("vlc")},
  };
  for (const auto& [name, selection] : panes) {
    view.select(selection);
    expectNamed(window_.window(), "Settings, " + name);
  }
  NewPromptGroupDialog dialog(QStringLiteral("VLC"), nullptr);
  dialog.show();
  expectNamed(&dialog, "the New Prompt Group dialog");
  dialog.close();
  window_.window()->close();
  app_.queue.runPending();

  GlossaryPopupWindow popup(app_.queue);
  popup.show("cube control", state_->glossary());
  expectNamed(popup.window(), "the glossary popup");
  popup.close();

  QtPromptModePanel prompts(app_.queue);
  const PromptModeGroup group{Uuid::random(),    "Coding Agent",     {"kitty"}, "Be brief.",
                              PromptModel::opus, PromptEffort::high, 12};
  auto done = PromptRevision::make("fix the flaky test", group);
  done->revisedPrompt = std::string("Fix the flaky test.");
  done->isStreaming = false;
  auto failed = PromptRevision::make("fix the flaky test", group);
  failed->errorMessage = std::string("Claude Code CLI not found");
  failed->isStreaming = false;
  prompts.show(done);
  prompts.show(failed);
  expectNamed(prompts.panels().at(0), "the prompt window");
  expectNamed(prompts.panels().at(1), "the prompt window with advice");
  for (QWidget* window : prompts.panels()) window->close();
  app_.queue.runPending();

  QtAudioFilePanel panel(app_.queue, state_->transcriber(), [] { return std::nullopt; });
  panel.show();
  expectNamed(panel.panel(), "the file panel");
  panel.state()->phase = FilePhase::done("x.wav", "words");
  expectNamed(panel.panel(), "the file panel with its transcript");
  panel.panel()->close();

  FloatingPanel notes(app_.queue);
  notes.show("some words");
  expectNamed(notes.panels().front(), "a note");
  notes.closeAll();

  uitest::ScratchFolder folder;
  logcollector::ui::BugReportView form;
  form.show();
  form.addAttachments(
      logcollector::ui::FilePickResult::files({QString::fromStdString(folder.write("notes.txt", "x").string())}));
  expectNamed(&form, "the bug form");
}

}  // namespace
