// What the app wires up at start-up for the bug reporter.
#pragma once

#include <QPointer>
#include <QWidget>
#include <exception>
#include <functional>

namespace logcollector {
class LogCollector;
}

namespace logcollector::ui {

// Makes `collector` run its error callbacks on the Qt main thread (through
// the application object's event loop).
void installQtMainThreadPoster(LogCollector& collector);

// An error callback for the collector's configuration: shows a
// "Bug report not sent" box with the error's description, without blocking.
std::function<void(const std::exception&)> bugReportNotSentAlert(QPointer<QWidget> parent = nullptr);

}  // namespace logcollector::ui
