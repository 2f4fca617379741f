// The prompt window: one prompt revision while the agent rewrites it and
// after: the dictated transcript, the revised prompt as it streams in, a Copy
// button for each, and the error advice in place of the prompt when the
// rewrite failed. Closing a window cancels its rewrite.
#pragma once

#include <QColor>
#include <QPointer>
#include <QWidget>
#include <memory>
#include <vector>

#include "murmelo/foundation/Subscription.hpp"
#include "murmelo/prompt/PromptErrorAdvice.hpp"
#include "murmelo/prompt/PromptRevision.hpp"
#include "murmelo/seams/MainQueue.hpp"
#include "murmelo/seams/PromptMode.hpp"

class QAbstractButton;
class QLabel;
class QStackedWidget;

namespace murmelo::ui {

class BusyIndicator;

// The advice for a failure text: the kind's symbol and title, its
// explanation, the remedy steps (commands selectable, in a fixed-width font)
// and the text itself in a collapsed "Error details" section. A widget: main
// thread only.
class PromptErrorView final : public QWidget {
 public:
  explicit PromptErrorView(const std::string& message, QWidget* parent = nullptr);

  PromptErrorKind kind() const { return kind_; }
  QLabel* titleLabel() const { return title_; }
  // The step rows' texts, in order, and the labels showing commands.
  QStringList stepTexts() const;
  std::vector<QLabel*> codeLabels() const { return codes_; }
  QAbstractButton* detailsToggle() const { return detailsToggle_; }
  QLabel* detailsLabel() const { return details_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  // Red at `alpha`: the advice's ground and its edge.
  static QColor tint(double alpha);

  PromptErrorKind kind_;
  QLabel* title_ = nullptr;
  std::vector<QLabel*> steps_;
  std::vector<QLabel*> codes_;
  QAbstractButton* detailsToggle_ = nullptr;
  QLabel* details_ = nullptr;
};

// The content of one prompt window, redrawn whenever the revision's prompt,
// streaming flag or error changes. A widget: main thread only.
class PromptModeView final : public QWidget {
 public:
  PromptModeView(std::shared_ptr<PromptRevision> revision, MainQueue& queue, QWidget* parent = nullptr);

  const std::shared_ptr<PromptRevision>& revision() const { return revision_; }
  QLabel* transcriptLabel() const { return transcript_; }
  QLabel* sectionTitle() const { return sectionTitle_; }
  QLabel* promptLabel() const { return prompt_; }
  QLabel* progressLabel() const { return progress_; }
  QAbstractButton* transcriptCopyButton() const { return transcriptCopy_; }
  QAbstractButton* promptCopyButton() const { return promptCopy_; }
  // The error advice while the revision has an error, else none.
  PromptErrorView* errorView() const { return errorView_; }
  // What the section body shows: "progress", "prompt" or "error".
  QString bodyShown() const;

  bool transcriptCopied() const { return transcriptCopied_; }
  bool promptCopied() const { return promptCopied_; }
  // The Copy buttons' actions.
  void copyTranscript();
  void copyPrompt();

 private:
  void refresh();
  void setCopied(bool transcript, bool copied);

  std::shared_ptr<PromptRevision> revision_;
  MainQueue& queue_;
  bool transcriptCopied_ = false;
  bool promptCopied_ = false;
  QLabel* transcript_ = nullptr;
  QLabel* sectionTitle_ = nullptr;
  QLabel* prompt_ = nullptr;
  QLabel* progress_ = nullptr;
  BusyIndicator* busy_ = nullptr;
  QWidget* progressRow_ = nullptr;
  QStackedWidget* body_ = nullptr;
  PromptErrorView* errorView_ = nullptr;
  QWidget* errorPage_ = nullptr;
  QAbstractButton* transcriptCopy_ = nullptr;
  QAbstractButton* promptCopy_ = nullptr;
  std::vector<Subscription> watching_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The keeper of the prompt windows. Main thread only.
class QtPromptModePanel final : public PromptModePanel {
 public:
  explicit QtPromptModePanel(MainQueue& queue);
  ~QtPromptModePanel() override;
  QtPromptModePanel(const QtPromptModePanel&) = delete;
  QtPromptModePanel& operator=(const QtPromptModePanel&) = delete;

  // A new window "Murmelo Prompt" of 560 x 480, centred, in front and
  // active; every call opens one, also for a revision already shown.
  void show(const std::shared_ptr<PromptRevision>& revision) override;

  // The open windows, in the order they were opened.
  std::vector<QWidget*> panels() const;
  static PromptModeView* view(QWidget* panel);

 private:
  MainQueue& queue_;
  std::vector<std::unique_ptr<QWidget>> panels_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace murmelo::ui
