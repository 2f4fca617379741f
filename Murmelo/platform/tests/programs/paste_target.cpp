// murmelo-paste-target: the application in front for the paste and hot-key
// tests. A window with a text field, a button and the menu Edit > Paste
// (Ctrl+V, or Ctrl+Shift+V with --terminal-chord); each change of the field
// is reported as one line "text: <field>" (on standard output, or appended
// to --report FILE), and "ready" once the window is active.
//   --paste-disabled   the Paste item is there but disabled
//   --no-menu          no menu bar
//   --focus-button     the button holds the focus, not the field
//   --desktop-id ID    the desktop-file id the window announces
//   --terminal-chord   Paste is Ctrl+Shift+V
//   --desktop-window   the window is of the desktop's type (_NET_WM_WINDOW_TYPE_DESKTOP)
//   --screenshot FILE  saves a picture of the window (PNG) once it is active
//   --slow-paste MS    takes the paste keys in only MS milliseconds later, as a busy application does
#include <QAction>
#include <QApplication>
#include <QFile>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMainWindow>
#include <QMap>
#include <QMenuBar>
#include <QPushButton>
#include <QTextStream>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

#include "ProgramOptions.hpp"

namespace {

// Takes the field's paste keys in only some time later, as a busy
// application does. (Before Xlib's headers, whose KeyPress is a macro.)
class SlowPaste : public QObject {
 public:
  SlowPaste(QLineEdit* field, int delay) : field_(field), delay_(delay) {}
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() != QEvent::KeyPress || !static_cast<QKeyEvent*>(event)->matches(QKeySequence::Paste)) {
      return false;
    }
    QTimer::singleShot(delay_, field_, [field = field_] { field->paste(); });
    return true;
  }

 private:
  QLineEdit* field_;
  int delay_;
};

// The options it takes, checked before anything starts (ProgramOptions.hpp).
// None: go on, with the options given (a flag's value is empty); else the
// status to end with.
std::optional<int> checkArguments(int argc, char** argv, QMap<QString, QString>& options) {
  constexpr std::string_view kUsage =
      "usage: murmelo-paste-target [OPTION...]\n"
      "  a window with a text field, a button and Edit > Paste; reports each change of the field as\n"
      "  \"text: <field>\" (on standard output, or appended to --report FILE), and \"ready\"\n"
      "  --report FILE       where the lines go\n"
      "  --paste-disabled    the Paste item is there but disabled\n"
      "  --no-menu           no menu bar\n"
      "  --focus-button      the button holds the focus, not the field\n"
      "  --desktop-id ID     the desktop-file id the window announces\n"
      "  --terminal-chord    Paste is Ctrl+Shift+V\n"
      "  --desktop-window    the window is of the desktop's type\n"
      "  --screenshot FILE   saves a picture of the window (PNG) once it is active\n"
      "  --slow-paste MS     takes the paste keys in only MS milliseconds later\n";
  std::vector<murmelo::platform::testing::GivenOption> given;
  if (const auto status = murmelo::platform::testing::readOptions(argc, argv, "murmelo-paste-target", kUsage,
                                                                  {{"--report", 1},
                                                                   {"--paste-disabled", 0},
                                                                   {"--no-menu", 0},
                                                                   {"--focus-button", 0},
                                                                   {"--desktop-id", 1},
                                                                   {"--terminal-chord", 0},
                                                                   {"--desktop-window", 0},
                                                                   {"--screenshot", 1},
                                                                   {"--slow-paste", 1}},
                                                                  given)) {
    return status;
  }
  for (const auto& [name, values] : given) {
    options.insert(QString::fromUtf8(name.data(), name.size()),
                   values.empty() ? QString() : QString::fromLocal8Bit(values[0].data(), values[0].size()));
  }
  return std::nullopt;
}

}  // namespace

// After Qt: Xlib's macros clash with Qt's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

// Announces the desktop-file id on the window, as toolkits that know their
// id do (_GTK_APPLICATION_ID).
void announceDesktopID(QWidget& window, const QString& id) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return;
  const QByteArray bytes = id.toUtf8();
  XChangeProperty(display, static_cast<Window>(window.winId()), XInternAtom(display, "_GTK_APPLICATION_ID", False),
                  XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(bytes.constData()), static_cast<int>(bytes.size()));
  XCloseDisplay(display);
}

// Marks the window as the desktop, as the programs that draw the desktop's
// icons do; before it is mapped, when window managers read it.
void markAsDesktop(QWidget& window) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return;
  const Atom desktop = XInternAtom(display, "_NET_WM_WINDOW_TYPE_DESKTOP", False);
  XChangeProperty(display, static_cast<Window>(window.winId()), XInternAtom(display, "_NET_WM_WINDOW_TYPE", False),
                  XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&desktop), 1);
  XCloseDisplay(display);
}

}  // namespace

int main(int argc, char** argv) {
  QMap<QString, QString> args;
  if (const auto status = checkArguments(argc, argv, args)) return *status;
  // Qt sees the program's name alone: every argument is read above.
  int qtArgc = 1;
  QApplication app(qtArgc, argv);
  auto value = [&](const QString& name) { return args.value(name); };
  const QString reportPath = value("--report");
  auto report = [&](const QString& line) {
    if (reportPath.isEmpty()) {
      std::printf("%s\n", line.toUtf8().constData());
      std::fflush(stdout);
      return;
    }
    QFile file(reportPath);
    if (file.open(QIODevice::Append | QIODevice::Text)) QTextStream(&file) << line << "\n";
  };

  QMainWindow window;
  window.setWindowTitle("Murmelo paste target");
  auto* central = new QWidget;
  auto* layout = new QVBoxLayout(central);
  auto* field = new QLineEdit;
  field->setObjectName("field");
  auto* button = new QPushButton("Button");
  layout->addWidget(field);
  layout->addWidget(button);
  window.setCentralWidget(central);
  if (!args.contains("--no-menu")) {
    QMenu* edit = window.menuBar()->addMenu("&Edit");
    QAction* paste = edit->addAction("Paste");
    paste->setShortcut(args.contains("--terminal-chord") ? QKeySequence("Ctrl+Shift+V") : QKeySequence("Ctrl+V"));
    paste->setEnabled(!args.contains("--paste-disabled"));
    QObject::connect(paste, &QAction::triggered, field, [field] { field->paste(); });
  }
  QObject::connect(field, &QLineEdit::textChanged, [&](const QString& text) { report("text: " + text); });
  const int slowPaste = value("--slow-paste").toInt();
  SlowPaste slow(field, slowPaste);
  if (slowPaste > 0) field->installEventFilter(&slow);
  window.resize(480, 160);
  if (args.contains("--desktop-window")) markAsDesktop(window);
  window.show();
  if (!value("--desktop-id").isEmpty()) announceDesktopID(window, value("--desktop-id"));
  window.activateWindow();
  (args.contains("--focus-button") ? static_cast<QWidget*>(button) : field)->setFocus();
  // "ready" once the window manager has made the window active.
  auto* poll = new QTimer(&window);
  QObject::connect(poll, &QTimer::timeout, [&, poll] {
    if (window.isActiveWindow()) {
      poll->stop();
      if (!value("--screenshot").isEmpty()) window.grab().save(value("--screenshot"), "PNG");
      report("ready");
    }
  });
  poll->start(20);
  return app.exec();
}
