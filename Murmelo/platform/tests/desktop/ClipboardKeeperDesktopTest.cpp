// Who and what the clipboard around a paste keeps, on the test desktop: the
// person's text offered only as compound text or in a Latin-1 charset comes
// back; a copy another client makes at any moment around the give-back
// stays, and the clipboard is never left held but refused; the target's
// own copy of the words just pasted stays; and with a real clipboard manager
// that keeps the two selections the same, a paste nobody reads is called
// unread, and one the target reads is not; a 64 MB image comes back whole;
// where the person had nothing, an empty text stays, not the words.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <thread>

#include "murmelo/platform/app/QtMainQueue.hpp"
#include "murmelo/platform/paste/ClipboardKeeper.hpp"
#include "support/ClipboardManagers.hpp"
#include "support/DesktopTesting.hpp"
#include "support/LogCapture.hpp"
#include "support/SelectionRequestor.hpp"

// Xlib after Qt: its macros break Qt's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

using namespace murmelo;
using namespace murmelo::platform;
using namespace murmelo::platform::testing;
using namespace std::chrono_literals;

namespace {

// A selection as another client reads it (xclip); none when it is refused.
std::optional<std::string> xclip(const std::string& target, const std::string& selection = "clipboard") {
  TempFolder folder;
  const std::string out = (folder / "out").string();
  Child child({"sh", "-c", "xclip -selection \"$1\" -o -t \"$2\" >\"$3\" 2>/dev/null", "sh", selection, target, out});
  std::optional<int> status;
  if (!waitFor([&] { return (status = child.wait(0ms)).has_value(); }, 30s) || *status != 0) return std::nullopt;
  std::ifstream in(out, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The window the keys go to, in this process: it asks for the clipboard's
// text when told to, as an application does when it pastes.
class Target : public SelectionRequestor {
 public:
  void paste() { ask("CLIPBOARD", "UTF8_STRING"); }
  // Has `keeper` paste the dictated words here: it reads the clipboard when the keys would go.
  void takePaste(ClipboardKeeper& keeper) {
    keeper.paste(
        "dictated",
        [this] {
          paste();
          return true;
        },
        window());
  }
  // The texts it was given so far.
  std::vector<std::string> received() {
    std::vector<std::string> texts;
    for (const std::string& answer : answers()) {
      if (answer != "<none>") texts.push_back(answer);
    }
    return texts;
  }
};

// A copy on a connection of this process's own, made after `delay` from a
// thread of its own with the server's time of then (as a person's copy
// is); it answers TARGETS and UTF8_STRING while it lives.
class Copy {
 public:
  Copy(std::string text, std::chrono::milliseconds delay, std::vector<std::string> selections = {"CLIPBOARD"})
      : display_(XOpenDisplay(nullptr)), text_(std::move(text)) {
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), -10, -10, 1, 1, 0, 0, 0);
    for (const std::string& name : selections) selections_.push_back(XInternAtom(display_, name.c_str(), False));
    targets_ = XInternAtom(display_, "TARGETS", False);
    utf8_ = XInternAtom(display_, "UTF8_STRING", False);
    XSync(display_, False);
    thread_ = std::thread([this, delay] { run(delay); });
  }
  ~Copy() {
    stop_ = true;
    thread_.join();
    XCloseDisplay(display_);
  }
  Copy(const Copy&) = delete;
  Copy& operator=(const Copy&) = delete;
  bool made() const { return made_; }

 private:
  void run(std::chrono::milliseconds delay) {
    const auto at = std::chrono::steady_clock::now() + delay;
    while (!stop_ && std::chrono::steady_clock::now() < at) std::this_thread::sleep_for(1ms);
    for (const Atom selection : selections_) XSetSelectionOwner(display_, selection, window_, CurrentTime);
    XSync(display_, False);
    made_ = true;
    while (!stop_) {
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == SelectionRequest) answer(event.xselectionrequest);
      }
      pollfd fd{ConnectionNumber(display_), POLLIN, 0};
      ::poll(&fd, 1, 20);
    }
  }
  void answer(const XSelectionRequestEvent& request) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = request.property;
    if (request.target == targets_) {
      const Atom offered[] = {targets_, utf8_};
      XChangeProperty(display_, request.requestor, request.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(offered), 2);
    } else if (request.target == utf8_) {
      XChangeProperty(display_, request.requestor, request.property, utf8_, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(text_.data()), static_cast<int>(text_.size()));
    } else {
      reply.property = None;
    }
    XSendEvent(display_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(display_);
  }

  Display* display_;
  std::string text_;
  Window window_ = 0;
  std::vector<Atom> selections_;
  Atom targets_ = 0, utf8_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> made_{false};
  std::thread thread_;
};

// This process's Qt copies `text`, tried until it holds (Qt claims with the
// time of the last event it handled).
bool copyHere(const QString& text, QClipboard::Mode mode = QClipboard::Clipboard) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  return waitFor([&] {
    clipboard->setText(text, mode);
    return mode == QClipboard::Clipboard ? clipboard->ownsClipboard() : clipboard->ownsSelection();
  });
}

int envRounds(const char* name, int otherwise) {
  const char* given = std::getenv(name);
  const int rounds = given ? std::atoi(given) : 0;
  return rounds > 0 ? rounds : otherwise;
}

}  // namespace

// An application that offers its text only as compound text or in a
// Latin-1 charset: the text comes back, in the form it had and as UTF-8.
TEST(ClipboardKeeper, TextInOtherFormsComesBack) {
  MURMELO_REQUIRE_DESKTOP("xclip");
  ensureGuiApplication();
  const std::string latin1 = "caf\xe9 au lait";
  for (const std::string target : {"COMPOUND_TEXT", "text/plain;charset=ISO-8859-1", "STRING"}) {
    SCOPED_TRACE(target);
    vocalith::testsupport::LogCapture log;
    TempFolder files;
    std::ofstream(files / "text", std::ios::binary) << latin1;
    Child owner({programPath("murmelo-selection-owner"), "--ready", (files / "ready").string(), "--offer", target,
                 (files / "text").string()});
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(files / "ready"); }));
    QtMainQueue queue;
    ClipboardKeeper keeper(queue);
    Target reader;
    reader.takePaste(keeper);
    ASSERT_TRUE(waitFor([&] { return !keeper.restorePending(); }, 20s));
    EXPECT_THAT(reader.received(), ::testing::ElementsAre("dictated"));
    for (const std::string selection : {"clipboard", "primary"}) {
      SCOPED_TRACE(selection);
      EXPECT_EQ(xclip("UTF8_STRING", selection), "caf\xc3\xa9 au lait") << ::testing::PrintToString(log.messages("ax"));
      EXPECT_EQ(xclip(target, selection), latin1);
    }
  }
}

// Another application's copy, made at a moment drawn from the words' arrival
// to 2.5 s after (half of them around the give-back), stays; and the
// clipboard is never left held here but refused. MURMELO_COPY_ROUNDS rounds.
TEST(ClipboardKeeper, ACopyMadeAroundTheGiveBackStays) {
  MURMELO_REQUIRE_DESKTOP("xclip");
  ensureGuiApplication();
  const unsigned seed = std::random_device{}();
  std::cout << "seed " << seed << "\n";
  std::mt19937 random(seed);
  QtMainQueue queue;
  ClipboardKeeper keeper(queue);
  const int rounds = envRounds("MURMELO_COPY_ROUNDS", 20);
  int kept = 0;
  for (int round = 0; round < rounds; ++round) {
    const auto delay = std::chrono::milliseconds(round % 2 ? std::uniform_int_distribution<int>(150, 400)(random)
                                                           : std::uniform_int_distribution<int>(0, 2500)(random));
    SCOPED_TRACE("round " + std::to_string(round) + ", a copy " + std::to_string(delay.count()) +
                 " ms after the words");
    ASSERT_TRUE(copyHere("copied before"));
    Target target;
    std::unique_ptr<Copy> copy;
    const std::string copied = "copied in round " + std::to_string(round);
    keeper.paste(
        "dictated",
        [&] {
          target.paste();
          copy = std::make_unique<Copy>(copied, delay);
          return true;
        },
        target.window());
    ASSERT_TRUE(waitFor([&] { return copy && copy->made() && !keeper.restorePending(); }, 20s));
    // What a manager-like check after the give-back may do, done.
    waitFor([] { return false; }, 100ms);
    const auto now = xclip("UTF8_STRING");
    kept += now == copied;
    EXPECT_EQ(now, copied);
  }
  std::cout << kept << " of " << rounds << " copies stayed\n";
}

// The person selects the words just pasted and copies them, in the target,
// before the give-back: the copy is theirs and stays (a manager's copy of the
// words would be undone).
TEST(ClipboardKeeper, TheTargetsCopyOfTheWordsStays) {
  MURMELO_REQUIRE_DESKTOP("xclip");
  ensureGuiApplication();
  ASSERT_TRUE(copyHere("copied before"));
  ASSERT_TRUE(copyHere("selected before", QClipboard::Selection));
  QtMainQueue queue;
  ClipboardKeeper keeper(queue);
  Target target;
  std::unique_ptr<Copy> copy;
  keeper.paste(
      "dictated",
      [&] {
        target.paste();
        return true;
      },
      target.window());
  ASSERT_TRUE(waitFor([&] { return !target.received().empty(); }));
  copy = std::make_unique<Copy>("dictated", 50ms, std::vector<std::string>{"PRIMARY", "CLIPBOARD"});
  ASSERT_TRUE(waitFor([&] { return copy->made() && !keeper.restorePending(); }, 20s));
  waitFor([] { return false; }, 500ms);
  EXPECT_EQ(xclip("UTF8_STRING"), "dictated");
  EXPECT_EQ(xclip("UTF8_STRING", "primary"), "dictated");
}

// Each real clipboard manager with its option that keeps the clipboard and
// the primary selection the same copies the words from one to the other:
// a paste nobody reads is still called unread (the note), one the target
// reads is not, and the person's selections are back after each.
// MURMELO_PASTE_ROUNDS pastes of each kind (3).
TEST(ClipboardKeeper, APasteNobodyReadsIsUnreadWithASynchronisingManager) {
  MURMELO_REQUIRE_DESKTOP("xclip");
  ensureGuiApplication();
  const int rounds = envRounds("MURMELO_PASTE_ROUNDS", 3);
  std::vector<ManagerKind> managers = allClipboardManagers();
  if (const char* only = std::getenv("MURMELO_MANAGER")) {
    std::erase_if(managers, [&](ManagerKind kind) { return managerName(kind) != only; });
  }
  for (const ManagerKind kind : managers) {
    SCOPED_TRACE(managerName(kind));
    RunningClipboardManager manager(kind, ManagerSetting::synchronising);
    if (manager.missing()) {
      std::cout << *manager.missing() << "\n";
      continue;
    }
    ASSERT_TRUE(manager.ready()) << manager.output();
    ASSERT_TRUE(holdSelections("the person's copy", "the person's selection"));
    ASSERT_TRUE(waitForSettledSelections(kManagersQuiet));
    const Selections before = currentSelections();
    QtMainQueue queue;
    ClipboardKeeper keeper(queue);
    for (const bool read : {false, true}) {
      SCOPED_TRACE(read ? "the target reads" : "nobody reads");
      int unread = 0, back = 0;
      for (int round = 0; round < rounds; ++round) {
        vocalith::testsupport::LogCapture log;
        Target target;
        bool noted = false;
        keeper.paste(
            "dictated words",
            [&] {
              if (read) target.paste();
              return true;
            },
            target.window(), [&] { noted = true; });
        ASSERT_TRUE(waitFor([&] { return !keeper.restorePending(); }, 60s));
        unread += noted;
        EXPECT_EQ(noted, !read) << ::testing::PrintToString(log.messages("ax"));
        if (read) {
          EXPECT_THAT(target.received(), ::testing::ElementsAre("dictated words"));
        }
        waitForSettledSelections(kManagersQuiet);
        const Selections after = currentSelections();
        back += after == before;
        EXPECT_EQ(after, before) << ::testing::PrintToString(log.messages("ax"));
      }
      std::cout << manager.name() << (read ? ", the target reads: " : ", nobody reads: ") << unread << " of " << rounds
                << " unread, " << back << " of " << rounds << " with the selections back\n";
      EXPECT_EQ(unread, read ? 0 : rounds);
      EXPECT_EQ(back, rounds);
    }
    EXPECT_TRUE(manager.running()) << manager.output();
  }
}

// An application holding a large image (sent in pieces, as a copied image
// is): it comes back whole after the paste, read in the time its size needs.
TEST(ClipboardKeeper, ALargeImageComesBackWhole) {
  MURMELO_REQUIRE_DESKTOP("xclip");
  ensureGuiApplication();
  vocalith::testsupport::LogCapture log;
  TempFolder files;
  std::string image(std::size_t{64} << 20, '\0');
  for (std::size_t i = 0; i < image.size(); i += 4093) image[i] = static_cast<char>(i % 251);
  std::ofstream(files / "image", std::ios::binary) << image;
  std::ofstream(files / "text", std::ios::binary) << "the person's image";
  Child owner({programPath("murmelo-selection-owner"), "--ready", (files / "ready").string(), "--offer", "UTF8_STRING",
               (files / "text").string(), "--offer", "image/png", (files / "image").string()});
  ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(files / "ready"); }));
  QtMainQueue queue;
  ClipboardKeeper keeper(queue);
  Target reader;
  reader.takePaste(keeper);
  ASSERT_TRUE(waitFor([&] { return !keeper.restorePending(); }, 120s));
  EXPECT_THAT(reader.received(), ::testing::ElementsAre("dictated"));
  EXPECT_EQ(xclip("UTF8_STRING"), "the person's image");
  EXPECT_TRUE(xclip("image/png") == image) << ::testing::PrintToString(log.messages("ax"));
}

// The person had copied and selected nothing: afterwards both selections
// hold an empty text, not the words (a manager that fills an empty
// selection from its history, which kept the words, finds it filled).
TEST(ClipboardKeeper, WhereThePersonHadNothingTheWordsDoNotStay) {
  MURMELO_REQUIRE_DESKTOP("xclip");
  ensureGuiApplication();
  // Whoever held them goes, with its window.
  std::make_unique<Copy>("gone", 0ms, std::vector<std::string>{"PRIMARY", "CLIPBOARD"}).reset();
  ASSERT_TRUE(waitFor([] { return !xclip("TARGETS") && !xclip("TARGETS", "primary"); }));
  QtMainQueue queue;
  ClipboardKeeper keeper(queue);
  Target reader;
  reader.takePaste(keeper);
  ASSERT_TRUE(waitFor([&] { return !keeper.restorePending(); }));
  EXPECT_THAT(reader.received(), ::testing::ElementsAre("dictated"));
  EXPECT_EQ(xclip("UTF8_STRING"), "");
  EXPECT_EQ(xclip("UTF8_STRING", "primary"), "");
}
