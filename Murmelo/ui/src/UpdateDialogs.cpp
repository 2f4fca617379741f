/*
 * Shows the result of an update check in a message box that does not block its caller. An offer,
 * an up-to-date notice and a failure take the same path: replaceBox() retires the previous box,
 * the texts and buttons go in, then showAsPlainText() and x11::present() finish it. The texts come
 * before showAsPlainText(), which reaches only the labels that exist by then.
 */
#include "murmelo/ui/UpdateDialogs.hpp"

#include <QDesktopServices>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include "X11Windows.hpp"

namespace murmelo::ui {

namespace {

// The feed's texts (and errors that quote it) are shown as they are, never as
// markup. The box's own text format does not reach its informative text.
void showAsPlainText(QMessageBox& box) {
  for (QLabel* label : box.findChildren<QLabel*>()) label->setTextFormat(Qt::PlainText);
}

}  // namespace

DialogUpdatePresenter::DialogUpdatePresenter(UrlOpener open) : open_(std::move(open)) {
  if (!open_) open_ = [](const QUrl& url) { QDesktopServices::openUrl(url); };
}

DialogUpdatePresenter::~DialogUpdatePresenter() {
  // Deferred, so the presenter may go while the box is still handling an event of its own.
  if (box_) box_->deleteLater();
}

QMessageBox* DialogUpdatePresenter::replaceBox() {
  // With WA_DeleteOnClose, close() also deletes the old box, so a new result takes the place of
  // the last one.
  if (box_) box_->close();
  auto* box = new QMessageBox();
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowTitle(QString::fromLatin1(kUpdaterName));
  box->setModal(false);
  box_ = box;
  return box;
}

void DialogUpdatePresenter::offerUpdate(const FeedItem& item, const std::string& runningVersion,
                                        const std::string& feedURL) {
  QMessageBox* box = replaceBox();
  box->setIcon(QMessageBox::Information);
  box->setText(QStringLiteral("A new version of Murmelo is available"));
  const QString title = item.title.empty() ? QStringLiteral("Murmelo %1").arg(QString::fromStdString(item.version))
                                           : QString::fromStdString(item.title);
  // One arg() call with all three values fills the places in a single pass, so a title that holds
  // "%2" is shown as it is.
  QString text = QStringLiteral("%1 (version %2) can be downloaded. You have version %3.")
                     .arg(title, QString::fromStdString(item.version), QString::fromStdString(runningVersion));
  // One warning at most, the feed's first: over http the whole offer could have been changed, an
  // https download address included.
  if (!isHttps(feedURL)) {
    text += QStringLiteral(
        "\n\nThe update feed is read over plain http, not https: this offer could have been changed on its way "
        "to you.");
  } else if (!isHttps(item.downloadURL)) {
    text += QStringLiteral(
        "\n\nThe download is offered over plain http, not https: it could be changed on its way to you.");
  }
  box->setInformativeText(text);
  // Only a web address goes to the desktop's opener, whatever the feed says.
  const QUrl url(QString::fromStdString(item.downloadURL));
  if (url.isValid() && (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http"))) {
    QPushButton* download = box->addButton(QStringLiteral("Download"), QMessageBox::AcceptRole);
    box->setDefaultButton(download);
    // The lambda holds copies of the opener and the address, so a click needs nothing from the
    // presenter.
    QObject::connect(download, &QPushButton::clicked, box, [open = open_, url] { open(url); });
  }
  // The reject role ties this button to Escape and to closing the window; QMessageBox ignores a
  // close when it finds no such button.
  box->addButton(QStringLiteral("Not Now"), QMessageBox::RejectRole);
  showAsPlainText(*box);
  x11::present(*box);
}

void DialogUpdatePresenter::showUpToDate(const std::string& runningVersion) {
  QMessageBox* box = replaceBox();
  box->setIcon(QMessageBox::Information);
  box->setText(QStringLiteral("Murmelo is up to date"));
  box->setInformativeText(QStringLiteral("Version %1 is the newest version available on your update channel.")
                              .arg(QString::fromStdString(runningVersion)));
  box->addButton(QMessageBox::Ok);
  showAsPlainText(*box);
  x11::present(*box);
}

void DialogUpdatePresenter::showFailure(const std::string& message) {
  QMessageBox* box = replaceBox();
  box->setIcon(QMessageBox::Warning);
  box->setText(QStringLiteral("Murmelo could not check for updates"));
  box->setInformativeText(QString::fromStdString(message));
  box->addButton(QMessageBox::Ok);
  showAsPlainText(*box);
  x11::present(*box);
}

}  // namespace murmelo::ui
