// The whole of a status that the menu shows only the start of (an error and
// its advice), in a window the menu's "Show Full Error…" opens: a person
// who started the app from the applications menu has no terminal to read it
// in. The text can be selected with the keyboard or the mouse and copied
// whole; it is broken into lines at spaces only, so that an option such as
// --models or a path reads as one.
#pragma once

#include <QPointer>
#include <QString>

class QPlainTextEdit;
class QWidget;

namespace murmelo::ui {

// `text` with a word joiner (U+2060) wherever a line could break other than
// at white space (after a hyphen, a slash, a full stop in a name): laid out,
// it breaks at spaces only. What is copied from it leaves the joiners out.
QString breakingOnlyAtSpaces(const QString& text);

// Main thread only.
class FullStatusWindow {
 public:
  FullStatusWindow() = default;
  ~FullStatusWindow();
  FullStatusWindow(const FullStatusWindow&) = delete;
  FullStatusWindow& operator=(const FullStatusWindow&) = delete;

  // Opens the window showing `text`, or brings the open one to the front
  // showing it.
  void show(const QString& text);
  void close();
  // The open window, or none.
  QWidget* window() const { return window_.data(); }
  QPlainTextEdit* textView() const;
  // The text shown, as the status has it.
  QString text() const { return text_; }

 private:
  QPointer<QWidget> window_;
  QPointer<QPlainTextEdit> textView_;  // the window's, gone with it
  QString text_;
};

}  // namespace murmelo::ui
