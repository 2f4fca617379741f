/*
 * Ties a collector to a Qt application: tasks for the main thread are queued into its event loop,
 * and a failed report becomes a warning box.
 */
#include "logcollector/ui/AppSupport.hpp"

#include <QCoreApplication>
#include <QMessageBox>
#include <QMetaObject>

#include "logcollector/LogCollector.hpp"

namespace logcollector::ui {

void installQtMainThreadPoster(LogCollector& collector) {
  collector.setMainThreadPoster([](std::function<void()> task) {
    // Queued on the application object, so it runs in the main event loop.
    if (QCoreApplication* app = QCoreApplication::instance()) {
      QMetaObject::invokeMethod(app, std::move(task), Qt::QueuedConnection);
    }
  });
}

std::function<void(const std::exception&)> bugReportNotSentAlert(QPointer<QWidget> parent) {
  return [parent](const std::exception& error) {
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Bug report not sent"),
                                QString::fromStdString(error.what()), QMessageBox::Ok, parent.data());
    // Nothing keeps the pointer, so closing the box frees it. If the parent is already gone,
    // data() is null and the box opens as its own window.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setModal(false);
    box->show();
  };
}

}  // namespace logcollector::ui
