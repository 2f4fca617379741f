// The "Report a Bug" window: one window whose form keeps its text when it is
// asked for again, closed by send and cancel, forgotten on its close button;
// its size and frame; and the real form kept open by a failed upload.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <QApplication>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QScreen>

#include "logcollector/LogCollector.hpp"
#include "logcollector/ui/BugReportView.hpp"
#include "murmelo/testing/FakeClock.hpp"
#include "murmelo/testing/ManualMainQueue.hpp"
#include "murmelo/ui/BugReportWindow.hpp"
#include "murmelo/ui/MurmeloApp.hpp"
#include "support/BugServer.hpp"
#include "support/UiTesting.hpp"

using namespace murmelo;
using namespace murmelo::ui;
using namespace std::chrono_literals;

namespace {

// The stand-in form: a line edit with two buttons' worth of actions.
class StandInForm : public QLineEdit {
 public:
  StandInForm(std::function<void()> onSubmitted, std::function<void()> onCancelled)
      : onSubmitted_(std::move(onSubmitted)), onCancelled_(std::move(onCancelled)) {}
  void send() { onSubmitted_(); }
  void cancel() { onCancelled_(); }

 private:
  std::function<void()> onSubmitted_, onCancelled_;
};

class BugReportWindowTest : public ::testing::Test {
 protected:
  BugReportWindowTest() { uitest::offscreenApplication(); }

  StandInForm* form() { return static_cast<StandInForm*>(window_.form()); }
  // Lets a deferred delete and the queued bookkeeping happen.
  void settle() {
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QApplication::processEvents();
    queue_.runPending();
  }

  murmelo::testing::FakeClock clock_;
  murmelo::testing::ManualMainQueue queue_{clock_};
  QtBugReportWindow window_{queue_, [](std::function<void()> onSubmitted, std::function<void()> onCancelled) {
                              return new StandInForm(std::move(onSubmitted), std::move(onCancelled));
                            }};
};

TEST_F(BugReportWindowTest, ItOpensCentredResizableAndMinimisable) {
  window_.show();
  QWidget* window = window_.window();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->windowTitle(), "Report a Bug");
  EXPECT_EQ(window->size(), QSize(520, 480));
  EXPECT_TRUE(uitest::centredInFreeArea(*window));
  EXPECT_TRUE(window->windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
  EXPECT_NE(window->minimumSize(), window->maximumSize());
}

TEST_F(BugReportWindowTest, AskedForTwiceItIsOneWindowWithItsText) {
  window_.show();
  QWidget* window = window_.window();
  form()->setText("Crash on start");
  window_.show();
  EXPECT_EQ(window_.window(), window);
  EXPECT_EQ(form()->text(), "Crash on start");
}

TEST_F(BugReportWindowTest, SendAndCancelCloseTheWindowAndTheNextOneIsEmpty) {
  for (const bool send : {true, false}) {
    SCOPED_TRACE(send ? "send" : "cancel");
    window_.show();
    QPointer<QWidget> window = window_.window();
    form()->setText("typed");
    send ? form()->send() : form()->cancel();
    EXPECT_EQ(window_.window(), nullptr);
    EXPECT_FALSE(window->isVisible());
    settle();
    EXPECT_TRUE(window.isNull());
    window_.show();
    EXPECT_EQ(form()->text(), "");
    window_.close();
    settle();
  }
}

TEST_F(BugReportWindowTest, ItsCloseButtonLetsItBeForgotten) {
  window_.show();
  QPointer<QWidget> window = window_.window();
  window->close();
  settle();
  EXPECT_EQ(window_.window(), nullptr);
  EXPECT_TRUE(window.isNull());
}

// Runs the event loop until `done` holds, or a deadline that only a hang
// would miss (a loaded machine answers the upload late).
template <class Condition>
bool settleUntil(Condition done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    QApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

bool notSentBoxShows() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    auto* box = qobject_cast<QMessageBox*>(widget);
    if (box && box->isVisible() && box->windowTitle() == "Bug report not sent") return true;
  }
  return false;
}

TEST(BugReportFailure, AFailedUploadKeepsTheWindowWithItsTextAndError) {
  uitest::offscreenApplication();
  std::string whyNot;
  auto* server = logcollector::testing::BugServer::shared(whyNot);
  if (!server) GTEST_SKIP() << whyNot;
  server->reset();
  server->setReply(500, R"({"error":"boom"})");
  // The form reports through the shared collector, as in the app.
  const auto& collector = logcollector::LogCollector::shared();
  configureBugReporting(*collector);
  logcollector::Configuration configuration = collector->configuration();
  configuration.endpoint = server->url("/");
  collector->configure(configuration);

  murmelo::testing::FakeClock clock;
  murmelo::testing::ManualMainQueue queue{clock};
  QtBugReportWindow window(queue);
  window.show();
  auto* form = static_cast<logcollector::ui::BugReportView*>(window.form());
  form->setTitle("It broke");
  form->setDescription("after the update");
  form->send();
  ASSERT_TRUE(settleUntil([&] { return !form->isSending(); }));
  ASSERT_NE(window.window(), nullptr);  // still open, as it was
  EXPECT_EQ(window.form(), form);
  EXPECT_EQ(form->title(), "It broke");
  EXPECT_EQ(form->description(), "after the update");
  ASSERT_TRUE(form->sendError());
  EXPECT_NE(form->sendError()->indexOf("500"), -1) << form->sendError()->toStdString();
  EXPECT_FALSE(notSentBoxShows());  // the form says it itself

  server->reset();  // 201 from now on
  form->send();
  EXPECT_TRUE(settleUntil([&] { return window.window() == nullptr; }));
  const auto requests = server->waitForRequests(1);  // since the reset
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].part("title")->data, "It broke");
  // The next report starts empty.
  window.show();
  EXPECT_EQ(static_cast<logcollector::ui::BugReportView*>(window.form())->title(), "");
  window.close();
}

}  // namespace
