// The "Revising…" panel: a small floating window with a progress indicator
// and a label beside the field that will receive the paste. It never takes
// the focus, never activates the app and lets clicks through to the window
// beneath, so the user keeps working in the target application.
#pragma once

#include <QWidget>
#include <memory>
#include <optional>

#include "murmelo/prompt/SpinnerPlacement.hpp"
#include "murmelo/seams/PromptMode.hpp"

namespace murmelo::ui {

// The panel's content: the indicator and the label on a rounded card. A
// widget: main thread only.
class RevisingSpinnerView final : public QWidget {
 public:
  explicit RevisingSpinnerView(const QString& label, QWidget* parent = nullptr);
  QString label() const { return label_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString label_;
};

// At most one panel on screen. Main thread only.
class QtPromptModeSpinner final : public PromptModeSpinner {
 public:
  static constexpr int kWidth = 180, kHeight = 50;

  QtPromptModeSpinner();
  ~QtPromptModeSpinner() override;

  // Closes the panel on screen, then shows a new one by `near` (below it,
  // or above it when there is no room) or at the top centre of the screen
  // under the pointer.
  void show(const std::string& label, const std::optional<ScreenRect>& near) override;
  void hide() override;
  bool isShown() const override { return static_cast<bool>(panel_); }

  QWidget* panel() const { return panel_.get(); }
  // The screens as placement sees them: the first is the primary one, and
  // the main one is under the pointer.
  static ScreenLayout currentLayout();

 private:
  std::unique_ptr<QWidget> panel_;
};

}  // namespace murmelo::ui
