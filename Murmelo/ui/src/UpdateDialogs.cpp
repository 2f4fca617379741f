#include "murmelo/ui/UpdateDialogs.hpp"

#include <QDesktopServices>
#include <QMessageBox>
#include <QPushButton>

#include "X11Windows.hpp"

namespace murmelo::ui {

DialogUpdatePresenter::DialogUpdatePresenter(UrlOpener open) : open_(std::move(open)) {
  if (!open_) open_ = [](const QUrl& url) { QDesktopServices::openUrl(url); };
}

DialogUpdatePresenter::~DialogUpdatePresenter() {
  if (box_) box_->deleteLater();
}

QMessageBox* DialogUpdatePresenter::replaceBox() {
  if (box_) box_->close();
  auto* box = new QMessageBox();
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowTitle(QString::fromLatin1(kUpdaterName));
  box->setModal(false);
  box_ = box;
  return box;
}

void DialogUpdatePresenter::offerUpdate(const FeedItem& item, const std::string& runningVersion) {
  QMessageBox* box = replaceBox();
  box->setIcon(QMessageBox::Information);
  box->setText(QStringLiteral("A new version of Murmelo is available"));
  const QString title = item.title.empty() ? QStringLiteral("Murmelo %1").arg(QString::fromStdString(item.version))
                                           : QString::fromStdString(item.title);
  box->setInformativeText(
      QStringLiteral("%1 (version %2) can be downloaded. You have version %3.")
          .arg(title, QString::fromStdString(item.version), QString::fromStdString(runningVersion)));
  QPushButton* download = box->addButton(QStringLiteral("Download"), QMessageBox::AcceptRole);
  box->addButton(QStringLiteral("Not Now"), QMessageBox::RejectRole);
  box->setDefaultButton(download);
  const QUrl url(QString::fromStdString(item.downloadURL));
  QObject::connect(download, &QPushButton::clicked, box, [open = open_, url] { open(url); });
  x11::present(*box);
}

void DialogUpdatePresenter::showUpToDate(const std::string& runningVersion) {
  QMessageBox* box = replaceBox();
  box->setIcon(QMessageBox::Information);
  box->setText(QStringLiteral("Murmelo is up to date"));
  box->setInformativeText(QStringLiteral("Version %1 is the newest version available on your update channel.")
                              .arg(QString::fromStdString(runningVersion)));
  box->addButton(QMessageBox::Ok);
  x11::present(*box);
}

void DialogUpdatePresenter::showFailure(const std::string& message) {
  QMessageBox* box = replaceBox();
  box->setIcon(QMessageBox::Warning);
  box->setText(QStringLiteral("Murmelo could not check for updates"));
  box->setInformativeText(QString::fromStdString(message));
  box->addButton(QMessageBox::Ok);
  x11::present(*box);
}

}  // namespace murmelo::ui
