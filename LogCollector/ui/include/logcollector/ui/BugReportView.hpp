// The bug-report form: a terminal-like page where the user writes a title and
// a description and picks up to ten files. Send reads the files and hands the
// report to LogCollector::shared(), which uploads it in the background. The
// form stays open, its fields held, until the service has taken the report:
// then it clears and closes. A failed send shows its error in the footer and
// leaves everything as typed, ready to send again.
#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace logcollector::ui {

class FilePicker;
struct FilePickResult;

// A widget: main thread only.
class BugReportView : public QWidget {
 public:
  using Action = std::function<void()>;

  static constexpr int kMinimumWidth = 540;
  static constexpr int kMinimumHeight = 620;

  explicit BugReportView(Action onSubmitted = {}, Action onCancelled = {}, QWidget* parent = nullptr);
  ~BugReportView() override;

  void setOnSubmitted(Action action) { onSubmitted_ = std::move(action); }
  void setOnCancelled(Action action) { onCancelled_ = std::move(action); }
  // Closes whatever shows the form; by default its window.
  void setDismissAction(Action action) { dismiss_ = std::move(action); }
  // By default a DialogFilePicker.
  void setFilePicker(std::shared_ptr<FilePicker> picker);

  QString title() const;
  void setTitle(const QString& title);
  QString description() const;
  void setDescription(const QString& description);
  const QStringList& attachments() const { return attachments_; }
  const std::optional<QString>& attachmentError() const { return attachmentError_; }
  bool canSend() const;
  bool canAddFiles() const;
  // While a report is on its way.
  bool isSending() const { return sending_; }
  // Why the last send failed; none before a send, while sending and after a
  // delivered report.
  const std::optional<QString>& sendError() const { return sendError_; }
  bool isDark() const { return dark_; }

  // The add-file button: asks the picker, then addAttachments().
  void pickFiles();
  void addAttachments(const FilePickResult& result);
  void removeAttachment(const QString& path);
  void send();
  void cancel();

  QSize sizeHint() const override { return {580, 660}; }

 protected:
  bool event(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  struct Widgets;
  void restyle();
  void rebuildAttachmentRows();
  void updateState();
  void finishSending(std::exception_ptr failure);
  void dismiss();

  std::unique_ptr<Widgets> ui_;
  Action onSubmitted_;
  Action onCancelled_;
  Action dismiss_;
  std::shared_ptr<FilePicker> picker_;
  QStringList attachments_;
  std::optional<QString> attachmentError_;
  std::optional<QString> sendError_;
  bool sending_ = false;
  bool dark_ = false;
};

}  // namespace logcollector::ui
