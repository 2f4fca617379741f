// Floating notes: the delivery of last resort. Each note is a small dark
// window that shows one text with a Copy button; it stays above the other
// windows on every desktop. It opens without taking the keyboard, so the
// application in front keeps its focus; the person gives it the keyboard
// with Alt+Tab or a click, like any window, and then Tab goes from the text
// to Copy and Close, the arrows select, Ctrl+C copies and Ctrl+W closes.
#pragma once

#include <QPointer>
#include <QWidget>
#include <memory>
#include <string>
#include <vector>

#include "murmelo/seams/FloatingNotes.hpp"
#include "murmelo/seams/MainQueue.hpp"

class QAbstractButton;
class QPlainTextEdit;

namespace murmelo::ui {

// The content of one note: the text (selectable, scrolling) above a row with
// the Copy button. Ctrl+C in its window copies the text's selection while
// the text has the keyboard and a selection, else the whole note. A widget:
// main thread only.
class FloatingTextView : public QWidget {
 public:
  // Content limits of a note, in pixels.
  static constexpr int kMinimumWidth = 320, kMaximumWidth = 600;
  static constexpr int kMinimumHeight = 120, kMaximumHeight = 400;

  FloatingTextView(const std::string& text, MainQueue& queue, QWidget* parent = nullptr);

  QString text() const { return text_; }
  bool copied() const { return copied_; }
  QAbstractButton* copyButton() const { return copyButton_; }
  QPlainTextEdit* textView() const { return textView_; }
  // The Copy action: the whole text onto the clipboard, "Copied" for 1.5 s.
  void copy();

 private:
  void setCopied(bool copied);

  QString text_;
  MainQueue& queue_;
  bool copied_ = false;
  QAbstractButton* copyButton_ = nullptr;
  QPlainTextEdit* textView_ = nullptr;
};

// The open notes, oldest first. Main thread only.
class FloatingPanel final : public FloatingNotes {
 public:
  // A note's content size when it opens.
  static constexpr int kInitialWidth = 420, kInitialHeight = 220;

  explicit FloatingPanel(MainQueue& queue);
  ~FloatingPanel() override;
  FloatingPanel(const FloatingPanel&) = delete;
  FloatingPanel& operator=(const FloatingPanel&) = delete;

  // A new note, centred on the screen, in front of the others.
  void show(const std::string& text) override;
  // Closes every note; the list is empty at once.
  void closeAll() override;
  std::size_t openCount() const override { return panels_.size(); }

  // The note windows, oldest first.
  std::vector<QWidget*> panels() const;
  // The content of a note window.
  static FloatingTextView* textView(QWidget* panel);

 private:
  class NoteWindow;
  void forget(QPointer<QWidget> panel);

  MainQueue& queue_;
  std::vector<std::unique_ptr<QWidget>> panels_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace murmelo::ui
