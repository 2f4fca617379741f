// The settings window as the menu's "Settings…" opens it: one window,
// "Murmelo Settings", brought to the front with its selection and filter
// while it is open, forgotten when it closes and built afresh on the next
// show (on "Audio", with an empty filter).
#pragma once

#include <QPointer>
#include <memory>
#include <optional>

#include "murmelo/seams/SettingsWindow.hpp"
#include "murmelo/ui/PromptModeSettingsView.hpp"

class QWidget;

namespace murmelo::ui {

// Main thread only.
class PromptModeSettingsWindow final : public SettingsWindow {
 public:
  using Environment = PromptModeSettingsView::Environment;

  // The process's keeper, with no window until the first show. The app
  // hands it its services at start-up; before that, show() does nothing.
  static PromptModeSettingsWindow& shared();

  PromptModeSettingsWindow() = default;
  explicit PromptModeSettingsWindow(Environment environment);
  ~PromptModeSettingsWindow() override;
  PromptModeSettingsWindow(const PromptModeSettingsWindow&) = delete;
  PromptModeSettingsWindow& operator=(const PromptModeSettingsWindow&) = delete;

  // Sets the services (none: closes the window and shows nothing after).
  void setEnvironment(std::optional<Environment> environment);

  // Brings the open window forward (the arguments are then not used), or
  // builds a new one for the two models: 880 by 680, centred, activated.
  void show(PromptModeSettings& promptModeSettings, GlossarySettings& glossary) override;

  // The open window, if any.
  QWidget* window() const { return window_.get(); }
  PromptModeSettingsView* view() const { return view_; }

 private:
  // The window's will-close notice: the next show builds a new window.
  void windowWillClose(QPointer<QWidget> window);

  std::optional<Environment> environment_;
  std::unique_ptr<QWidget> window_;
  PromptModeSettingsView* view_ = nullptr;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace murmelo::ui
