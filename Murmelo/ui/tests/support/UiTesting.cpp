/*
 * Holds the helpers that put window tests on a real Qt application and drive or read its widgets.
 * The application is made once per process, so the first of the two public getters to be called
 * settles the platform for both. The geometry, menu and drop helpers work on widgets the test
 * already has, while the scratch folder stands apart and needs no Qt.
 */
#include "support/UiTesting.hpp"

#include <unistd.h>

#include <QAction>
#include <QDropEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QMimeData>
#include <QScreen>
#include <QWidget>
#include <atomic>
#include <cstdlib>
#include <fstream>

namespace murmelo::ui::uitest {

namespace {

QApplication& application(const char* platform) {
  // QApplication keeps references to argc and argv, so they must live as long as it does.
  static int argc = 1;
  static char name[] = "murmelo_ui_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [platform] {
    ::setenv("QT_QPA_PLATFORM", platform, 1);
    auto* application = new QApplication(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    return application;
  }();
  return *app;
}

}  // namespace

QApplication& offscreenApplication() { return application("offscreen"); }

QApplication& x11Application() { return application("xcb"); }

bool centredInFreeArea(const QWidget& window) {
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  const QRect inner = window.geometry(), outer = window.frameGeometry();
  const QMargins own(inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
                     outer.bottom() - inner.bottom());
  // The second margins are the fallback for a frame not yet reported: an 800x600 window is then
  // judged as 808x642 from the same top left corner.
  for (const QMargins& frame : {own, QMargins(4, 38, 4, 4)}) {
    const QRect framed(outer.topLeft(), inner.size().grownBy(frame));
    if ((framed.center() - area.center()).manhattanLength() <= 4) return true;
  }
  return false;
}

QStringList menuRows(const QMenu& menu) {
  QStringList rows;
  for (const QAction* action : menu.actions()) {
    if (action->isVisible()) rows += action->isSeparator() ? QStringLiteral("---") : action->text();
  }
  return rows;
}

bool dropUrls(QWidget& target, const QList<QUrl>& urls) {
  // The events hold just a pointer to this local data, which works because sendEvent returns after
  // the target has handled them.
  QMimeData data;
  data.setUrls(urls);
  const QPointF at(target.width() / 2.0, target.height() / 2.0);
  QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&target, &enter);
  QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&target, &drop);
  return drop.isAccepted();
}

ScratchFolder::ScratchFolder() {
  static std::atomic<int> counter{0};
  path_ = std::filesystem::temp_directory_path() /
          ("murmelo-ui-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  // Clears what an earlier process with the same id may have left.
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

ScratchFolder::~ScratchFolder() {
  std::error_code ignored;
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path ScratchFolder::write(const std::string& name, const std::string& content) const {
  // The temporary stream closes at the end of this statement, so the content is written out before
  // the path is returned.
  std::ofstream(path_ / name, std::ios::binary) << content;
  return path_ / name;
}

}  // namespace murmelo::ui::uitest
