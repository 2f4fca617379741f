// One row of the attachment list: icon, name, size and the remove button.
#pragma once

#include <QFrame>
#include <QLabel>
#include <functional>

#include "FormStyle.hpp"

namespace logcollector::ui {

// A one-line label that shortens its text in the middle to fit.
class ElidedLabel : public QLabel {
 public:
  explicit ElidedLabel(QString text, QWidget* parent = nullptr);
  const QString& fullText() const { return full_; }
  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void refit();
  QString full_;
};

class AttachmentRow : public QFrame {
 public:
  AttachmentRow(const QString& path, const style::Palette& palette, std::function<void()> onRemove,
                QWidget* parent = nullptr);
  const QString& path() const { return path_; }
  QString sizeText() const;  // empty when the size is unknown

 private:
  QString path_;
  QLabel* size_ = nullptr;
};

}  // namespace logcollector::ui
