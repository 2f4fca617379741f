// The Add to Glossary popup: a small floating window with the heard form
// (the selection it was opened with) and the replacement, saved through the
// glossary's add-or-update. One per process.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "murmelo/seams/GlossaryPopup.hpp"
#include "murmelo/seams/MainQueue.hpp"

class QLineEdit;
class QPushButton;

namespace murmelo {
class GlossarySettings;
}

namespace murmelo::ui {

// The form. A widget: main thread only.
class GlossaryPopupView : public QWidget {
 public:
  enum class Field { heard, correct };

  GlossaryPopupView(const QString& initialHeard, GlossarySettings& glossary, std::function<void()> dismiss,
                    QWidget* parent = nullptr);

  const QString& initialHeard() const { return initialHeard_; }
  // Opened again with `text`: a different text resets both fields and puts
  // the cursor in the replacement; the same text changes nothing.
  void setInitialHeard(const QString& text);

  QString heard() const;
  QString correct() const;
  std::optional<Field> focusedField() const;
  bool canSave() const;
  // Stores the pair and closes; does nothing while either field is blank.
  void save();
  void cancel();

  QLineEdit* heardField() const { return heard_; }
  QLineEdit* correctField() const { return correct_; }
  QPushButton* saveButton() const { return save_; }
  QPushButton* cancelButton() const { return cancel_; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void updateState();

  QString initialHeard_;
  GlossarySettings& glossary_;
  std::function<void()> dismiss_;
  QLineEdit* heard_ = nullptr;
  QLineEdit* correct_ = nullptr;
  QPushButton* save_ = nullptr;
  QPushButton* cancel_ = nullptr;
};

// Main thread only.
class GlossaryPopupWindow final : public GlossaryPopup {
 public:
  static constexpr int kWidth = 380, kHeight = 220;

  explicit GlossaryPopupWindow(MainQueue& queue);
  ~GlossaryPopupWindow() override;
  GlossaryPopupWindow(const GlossaryPopupWindow&) = delete;
  GlossaryPopupWindow& operator=(const GlossaryPopupWindow&) = delete;

  // Shows the popup, or brings it to the front with the form opened again.
  void show(const std::string& initialHeard, GlossarySettings& glossary) override;
  // Closes it, when open.
  void close();

  QWidget* window() const { return window_.get(); }
  GlossaryPopupView* view() const { return view_; }

 private:
  void forget(QPointer<QWidget> window);

  MainQueue& queue_;
  std::unique_ptr<QWidget> window_;
  GlossaryPopupView* view_ = nullptr;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace murmelo::ui
