// The updater's answers as message boxes titled "Murmelo Updater": an offer
// with "Download" (which opens the download address, only ever an http or
// https one; a note says when the feed or the download is plain http), "up
// to date", or the check's error. Texts are shown as plain text. One box at
// a time; none blocks the app.
#pragma once

#include <QPointer>
#include <QUrl>
#include <functional>

#include "murmelo/ui/FeedUpdater.hpp"

#include <QMessageBox>

namespace murmelo::ui {

// Main thread only.
class DialogUpdatePresenter final : public UpdatePresenter {
 public:
  using UrlOpener = std::function<void(const QUrl&)>;
  // By default the desktop's handler opens the address.
  explicit DialogUpdatePresenter(UrlOpener open = {});
  ~DialogUpdatePresenter() override;

  void offerUpdate(const FeedItem& item, const std::string& runningVersion, const std::string& feedURL) override;
  void showUpToDate(const std::string& runningVersion) override;
  void showFailure(const std::string& message) override;

  // The box on screen, if any.
  QMessageBox* box() const { return box_; }

 private:
  QMessageBox* replaceBox();
  UrlOpener open_;
  QPointer<QMessageBox> box_;
};

}  // namespace murmelo::ui
