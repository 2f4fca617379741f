// The "Report a Bug" window around the bug reporter's form: one at a time,
// brought back to the front with its contents, closed when the form is sent
// or cancelled, forgotten when it closes.
#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>

#include "murmelo/seams/AppWindows.hpp"
#include "murmelo/seams/MainQueue.hpp"

namespace logcollector::ui {
class BugReportView;
}

namespace murmelo::ui {

// Main thread only.
class QtBugReportWindow final : public BugReportWindow {
 public:
  static constexpr int kWidth = 520, kHeight = 480;
  // Builds the form the window hosts, with the window's two actions.
  using FormFactory = std::function<QWidget*(std::function<void()> onSubmitted, std::function<void()> onCancelled)>;

  // By default the window hosts the bug reporter's BugReportView.
  explicit QtBugReportWindow(MainQueue& queue, FormFactory makeForm = {});
  ~QtBugReportWindow() override;
  QtBugReportWindow(const QtBugReportWindow&) = delete;
  QtBugReportWindow& operator=(const QtBugReportWindow&) = delete;

  void show() override;
  // Closes the window, when open, and forgets it.
  void close();

  QWidget* window() const { return window_.get(); }
  QWidget* form() const { return form_; }

 private:
  void forget(QPointer<QWidget> window);

  MainQueue& queue_;
  FormFactory makeForm_;
  std::unique_ptr<QWidget> window_;
  QPointer<QWidget> form_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace murmelo::ui
