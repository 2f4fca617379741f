#include "murmelo/ui/QtApplicationPolicy.hpp"

#include <QApplication>
#include <cstdio>
#include <cstdlib>

#include "murmelo/ui/BuildInfo.hpp"

namespace murmelo::ui {

void QtApplicationPolicy::makeAccessory() {
  // Windows come and go; the app stays in the tray.
  QApplication::setQuitOnLastWindowClosed(false);
  QGuiApplication::setDesktopFileName(QString::fromLatin1(kDesktopFileID));
}

void QtApplicationPolicy::terminate() { QCoreApplication::exit(0); }

void endProcess(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace murmelo::ui
