// Paste delivery into the Qt paste target on the test desktop: the text
// arrives with an enabled Paste item, and through the focused field without
// a menu; a disabled Paste item, a focused button, this application, a file
// manager (by its desktop entry's category or as the default application of
// folders) or the desktop window in front give a note; a terminal gets
// Control+Shift+V; and the clipboard's formats are back, byte for byte,
// after the paste, also after a second paste that came while the first was
// under way, when another application held them (a large one sent in
// pieces), and only once a slow target has read the text; an owner that
// never answers, or answers only what it holds, holds nothing up, nor one
// listing a hundred thousand formats; a copy made after the paste stays; the
// keys go only to the window the paste was meant for; the text for the paste
// carries the marks clipboard managers pass over, and a real one's history
// keeps the person's clips and not the dictated words. The words count as
// read only when the target's process has the text whole: they arrive once
// in a Qt field, GTK 3 views (also busy a while after the paste key) and
// xterm, and in stand-ins for applications that read on a second connection,
// ask for a format of their own first, or read twice and drop the paste
// when the clipboard changed in between (on a busy machine); they go into a
// note when the keys reach nobody who pastes (xterm's paste key bound to the
// bell, a keyboard grab), and a target stalled past the read wait gets the
// words too, never the person's clipboard. At the app's end, the handover of
// a large clipboard keeps its bound. With nothing in front, a note; with an
// application on the accessibility bus that never answers, a note within the
// probe's bound while the main loop turns.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>
#include <QByteArray>
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "murmelo/platform/app/QtMainQueue.hpp"
#include "murmelo/platform/paste/AtspiTextPaster.hpp"
#include "murmelo/platform/paste/ClipboardKeeper.hpp"
#include "murmelo/platform/x11/X11Permissions.hpp"
#include "murmelo/platform/x11/X11Workspace.hpp"
#include "murmelo/testing/FakeFloatingNotes.hpp"
#include "support/DesktopTesting.hpp"
#include "support/LogCapture.hpp"
#include "support/SelectionRequestor.hpp"

// Xlib after Qt: its macros break Qt's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

using namespace murmelo;
using namespace murmelo::platform;
using namespace murmelo::platform::testing;
using namespace std::chrono_literals;

namespace {

struct PasteRig {
  TempFolder folder;
  std::shared_ptr<DesktopEntries> entries;
  std::unique_ptr<X11Workspace> workspace;
  X11Permissions permissions;
  murmelo::testing::FakeFloatingNotes notes;
  std::unique_ptr<QtMainQueue> queue;
  std::unique_ptr<AtspiTextPaster> paster;

  PasteRig() {
    ensureGuiApplication();
    std::filesystem::create_directories(folder / "applications");
    std::ofstream(folder / "applications/murmelo-test-terminal.desktop")
        << "[Desktop Entry]\nType=Application\nName=Terminal\nCategories=System;TerminalEmulator;\n";
    std::ofstream(folder / "applications/murmelo-test-files.desktop")
        << "[Desktop Entry]\nType=Application\nName=Files\nCategories=System;FileTools;FileManager;\n";
    std::ofstream(folder / "applications/murmelo-test-folders.desktop")
        << "[Desktop Entry]\nType=Application\nName=Folders\nCategories=Utility;\n";
    std::ofstream(folder / "mimeapps.list")
        << "[Default Applications]\ninode/directory=murmelo-test-folders.desktop;\n";
    entries = std::make_shared<DesktopEntries>(std::vector{folder / "applications"});
    workspace = std::make_unique<X11Workspace>(entries, DefaultApplications({folder / "mimeapps.list"}));
    queue = std::make_unique<QtMainQueue>();
    paster = std::make_unique<AtspiTextPaster>(*workspace, permissions, notes, *queue);
  }
  // One probe of the application in front, waited for.
  PasteProbe probe() {
    std::optional<PasteProbe> answer;
    paster->probe([&](PasteProbe p) { answer = p; });
    EXPECT_TRUE(waitFor([&] { return answer.has_value(); }));
    return answer.value_or(PasteProbe{});
  }
  // Waits until the application in front is `target`.
  bool inFront(const PasteTarget& target) {
    return waitFor([&] {
      const auto front = workspace->frontmostApplication();
      return front && front->processID == target.pid();
    });
  }
};

// The longest the Qt event loop went without running a 10 ms timer, from
// the meter's making on. Measured by a clock of the main thread that stands
// still while the thread waits for a processor (the kernel's schedstat): on
// a loaded machine that wait is the load's, while time blocked on a peer
// still counts.
class LoopStallMeter {
 public:
  LoopStallMeter() : last_(heldNow()) {
    QObject::connect(&ticker_, &QTimer::timeout, [this] { tick(); });
    ticker_.start(10);
  }
  // Up to now; on the main thread.
  std::chrono::milliseconds longest() {
    tick();
    return std::chrono::duration_cast<std::chrono::milliseconds>(longest_);
  }

 private:
  void tick() {
    const auto now = heldNow();
    longest_ = std::max(longest_, now - last_);
    last_ = now;
  }
  static std::chrono::nanoseconds heldNow() {
    std::int64_t running = 0, waiting = 0;
    std::ifstream in("/proc/thread-self/schedstat");
    if (!(in >> running >> waiting)) waiting = 0;
    return std::chrono::steady_clock::now().time_since_epoch() - std::chrono::nanoseconds(waiting);
  }

  QTimer ticker_;
  std::chrono::nanoseconds last_;
  std::chrono::nanoseconds longest_{0};
};

// The standard output of `command`, run while this process keeps answering
// the clipboard's requests; none when it fails. (Not through QProcess: its
// way of starting a child is one ThreadSanitizer cannot follow.)
std::optional<QByteArray> outputOf(const std::vector<std::string>& command,
                                   const std::map<std::string, std::string>& environment = {}) {
  TempFolder folder;
  const std::string out = (folder / "out").string();
  std::vector<std::string> argv{"sh", "-c", "out=\"$1\"; shift; exec \"$@\" >\"$out\" 2>/dev/null", "sh", out};
  argv.insert(argv.end(), command.begin(), command.end());
  Child child(argv, environment);
  std::optional<int> status;
  if (!waitFor([&] { return (status = child.wait(0ms)).has_value(); }, 30s) || *status != 0) return std::nullopt;
  std::ifstream in(out, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

// Reads the clipboard as another client does.
std::optional<QByteArray> xclip(const std::string& target, const std::string& selection = "clipboard") {
  return outputOf({"xclip", "-selection", selection, "-o", "-t", target});
}

// The formats a selection offers, as another client reads them.
std::vector<std::string> targetsOf(const std::string& selection) {
  std::vector<std::string> targets;
  std::istringstream lines(xclip("TARGETS", selection).value_or("").toStdString());
  for (std::string line; std::getline(lines, line);) targets.push_back(line);
  return targets;
}

QByteArray tinyPng() {
  static const unsigned char png[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
      0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00,
      0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x01, 0xff,
      0x89, 0x99, 0x3d, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  return QByteArray(reinterpret_cast<const char*>(png), sizeof png);
}

// Another application holding the clipboard and the primary selection
// (murmelo-selection-owner with `options`), once it holds them.
struct SelectionOwner {
  TempFolder folder;
  std::unique_ptr<Child> child;
  // Which of the owner's claims this process's Qt has handled (clipboard,
  // primary selection).
  bool seen[2] = {false, false};
  QMetaObject::Connection watch;
  explicit SelectionOwner(std::vector<std::string> options) {
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
      watch = QObject::connect(QGuiApplication::clipboard(), &QClipboard::changed, [this](QClipboard::Mode mode) {
        if (mode == QClipboard::Clipboard || mode == QClipboard::Selection) seen[mode == QClipboard::Selection] = true;
      });
    }
    std::vector<std::string> argv{programPath("murmelo-selection-owner"), "--ready", (folder / "ready").string()};
    argv.insert(argv.end(), options.begin(), options.end());
    child = std::make_unique<Child>(argv);
  }
  ~SelectionOwner() { QObject::disconnect(watch); }
  SelectionOwner(const SelectionOwner&) = delete;
  SelectionOwner& operator=(const SelectionOwner&) = delete;
  // Also waits until Qt here has handled both claims: Qt takes a selection
  // with the time of the last X event it handled, and the server refuses a
  // claim older than the owner's, so a copy placed before then would fail.
  bool ready() {
    return waitFor([&] { return std::filesystem::exists(folder / "ready") || !child->running(); }) &&
           std::filesystem::exists(folder / "ready") && (!watch || waitFor([&] { return seen[0] && seen[1]; }));
  }
};

// The owner's options offering each of `offers` (target, bytes), with files in `folder`.
std::vector<std::string> offering(const TempFolder& folder,
                                  const std::vector<std::pair<std::string, QByteArray>>& offers) {
  std::vector<std::string> options;
  for (const auto& [target, bytes] : offers) {
    const auto file = folder / ("offer-" + std::to_string(options.size()));
    std::ofstream(file, std::ios::binary).write(bytes.constData(), bytes.size());
    options.insert(options.end(), {"--offer", target, file.string()});
  }
  return options;
}

// Holds the keyboard while it lives, as an open menu does: keys pressed go
// to this client and nowhere else.
class KeyboardGrab {
 public:
  KeyboardGrab() : display_(XOpenDisplay(nullptr)) {
    grabbed_ = display_ && XGrabKeyboard(display_, DefaultRootWindow(display_), False, GrabModeAsync, GrabModeAsync,
                                         CurrentTime) == GrabSuccess;
    if (display_) XSync(display_, False);
  }
  ~KeyboardGrab() {
    if (display_) XCloseDisplay(display_);
  }
  KeyboardGrab(const KeyboardGrab&) = delete;
  KeyboardGrab& operator=(const KeyboardGrab&) = delete;
  bool grabbed() const { return grabbed_; }

 private:
  Display* display_;
  bool grabbed_ = false;
};

// A clipboard manager (copyq) that follows the owners of the clipboard and
// of the primary selection and keeps a history of what they held, in a home
// of its own, while it lives.
struct ClipboardManager {
  TempFolder home;
  std::map<std::string, std::string> environment{{"HOME", home.path().string()},
                                                 {"XDG_CONFIG_HOME", (home / "config").string()},
                                                 {"XDG_DATA_HOME", (home / "data").string()},
                                                 {"XDG_CACHE_HOME", (home / "cache").string()}};
  // It keeps the primary selection too.
  bool configured = [&] {
    std::filesystem::create_directories(home / "config/copyq");
    return static_cast<bool>(std::ofstream(home / "config/copyq/copyq.conf") << "[Options]\ncheck_selection=true\n");
  }();
  Child server{{"copyq"}, environment};

  std::optional<QByteArray> command(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "copyq");
    return outputOf(arguments, environment);
  }
  // It answers, and follows the clipboard: it follows owners only once its
  // monitor runs, some time after it answers, so a copy that changes each
  // time is made until it has one.
  bool ready() {
    if (!configured || !waitFor([&] { return !server.running() || command({"count"}); }) || !server.running()) {
      return false;
    }
    int copies = 0;
    return waitFor([&] {
      QGuiApplication::clipboard()->setText(QString("is it on? %1").arg(++copies));
      return ::testing::Value(history(), ::testing::Contains(::testing::StartsWith("is it on?")));
    });
  }
  // Its items, newest first, one a line (each command starts a program: one for all).
  std::vector<std::string> history() {
    std::vector<std::string> items;
    std::istringstream lines(command({"eval", "--", "for (var i = 0; i < size(); ++i) print(str(read(i)) + '\\n')"})
                                 .value_or("")
                                 .toStdString());
    for (std::string line; std::getline(lines, line);) items.push_back(line);
    return items;
  }
  bool holds(const std::string& text) { return ::testing::Value(history(), ::testing::Contains(text)); }
};

// The person copies `text` in this process, as a Copy button does. Qt
// claims with the time of the last event it handled, which may be older than
// the paste's latest claim until it has taken in that claim's owner change:
// tried until it holds.
bool copyHere(const std::function<QMimeData*()>& make, QClipboard::Mode mode = QClipboard::Clipboard) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  return waitFor([&] {
    clipboard->setMimeData(make(), mode);
    return mode == QClipboard::Clipboard ? clipboard->ownsClipboard() : clipboard->ownsSelection();
  });
}
bool copyHere(const QString& text, QClipboard::Mode mode = QClipboard::Clipboard) {
  return copyHere(
      [&] {
        auto* data = new QMimeData;
        data->setText(text);
        return data;
      },
      mode);
}

// Two busy processes per processor beside the test while it lives.
class BusyMachine {
 public:
  BusyMachine() {
    const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < 2 * processors; ++i) {
      busy_.push_back(std::make_unique<Child>(std::vector<std::string>{"sh", "-c", "while :; do :; done"}));
    }
  }

 private:
  std::vector<std::unique_ptr<Child>> busy_;
};

// What a clipboard manager of the freedesktop protocol does at the end:
// murmelo-clipboard-manager, or Xfce's settings daemon.
std::unique_ptr<Child> startClipboardManager(const std::string& which, const TempFolder& folder) {
  if (which == "xfsettingsd") {
    auto manager = std::make_unique<Child>(
        std::vector<std::string>{"xfsettingsd", "--no-daemon", "--disable-wm-check", "--replace"});
    const bool owned = waitFor([] {
      Display* d = XOpenDisplay(nullptr);
      const bool found = d && XGetSelectionOwner(d, XInternAtom(d, "CLIPBOARD_MANAGER", False)) != None;
      if (d) XCloseDisplay(d);
      return found;
    });
    return owned ? std::move(manager) : nullptr;
  }
  auto manager = std::make_unique<Child>(
      std::vector<std::string>{programPath("murmelo-clipboard-manager"), "--ready", (folder / "ready").string()});
  return waitFor([&] { return std::filesystem::exists(folder / "ready"); }) ? std::move(manager) : nullptr;
}

}  // namespace

TEST(AtspiTextPaster, PastesThroughAnEnabledPasteItemOrTheFocusedField) {
  MURMELO_REQUIRE_DESKTOP();
  for (const auto& options : {std::vector<std::string>{}, std::vector<std::string>{"--no-menu"}}) {
    SCOPED_TRACE(options.empty() ? "menu" : "no menu");
    vocalith::testsupport::LogCapture log;
    PasteRig rig;
    PasteTarget target(options);
    ASSERT_TRUE(target.ready());
    ASSERT_TRUE(rig.inFront(target));
    EXPECT_TRUE(rig.paster->canTargetFrontmostApp());
    const PasteProbe probe = rig.probe();
    EXPECT_EQ(probe.pasteMenuEnabled, options.empty() ? std::optional<bool>(true) : std::nullopt);
    EXPECT_TRUE(probe.focusedTextElement);
    const auto frame = probe.focusedElementFrame;
    ASSERT_TRUE(frame);
    EXPECT_GT(frame->width, 50);
    EXPECT_GT(frame->y, 0);  // bottom-left origin: the field is well above the screen's bottom
    rig.paster->paste("dictated text");
    EXPECT_TRUE(target.waitForText("dictated text")) << target.text() << "\n"
                                                     << ::testing::PrintToString(log.messages("ax"));
    const auto lines = log.messages("ax");
    EXPECT_THAT(lines, ::testing::Contains(::testing::StartsWith("front=nil role=text")));
    if (options.empty()) {
      EXPECT_THAT(lines, ::testing::Contains("paste menu enabled=1"));
    }
    // Read, so not in a note as well.
    EXPECT_TRUE(waitFor([&] { return !rig.paster->restorePending(); }));
    EXPECT_EQ(rig.notes.openCount(), 0u);
    EXPECT_EQ(target.text(), "dictated text");
  }
}

TEST(AtspiTextPaster, GivesANoteWhenTheApplicationInFrontCannotTakeThePaste) {
  MURMELO_REQUIRE_DESKTOP();
  struct Case {
    const char* name;
    std::vector<std::string> options;
  };
  // The file managers and the desktop have an enabled Paste item and a focused field.
  for (const Case& c :
       {Case{"Paste disabled", {"--paste-disabled"}}, Case{"a focused button", {"--no-menu", "--focus-button"}},
        Case{"this application in front", {"--desktop-id", "murmelo"}},
        Case{"a file manager", {"--desktop-id", "murmelo-test-files"}},
        Case{"the default application of folders", {"--desktop-id", "murmelo-test-folders"}},
        Case{"the desktop window", {"--desktop-window"}}}) {
    SCOPED_TRACE(c.name);
    PasteRig rig;
    PasteTarget target(c.options);
    ASSERT_TRUE(target.ready());
    ASSERT_TRUE(rig.inFront(target));
    rig.paster->paste("kept in a note");
    EXPECT_TRUE(waitFor([&] { return rig.notes.openCount() == 1u; }));
    EXPECT_FALSE(rig.paster->restorePending());
    waitFor([] { return false; }, 200ms);
    EXPECT_EQ(target.text(), "");
  }
}

// The last window closed: the window manager may still name it active, and
// holds the input focus on a window of its own. Nothing is in front, and
// the text goes into a note.
TEST(AtspiTextPaster, NothingInFrontGivesANote) {
  MURMELO_REQUIRE_DESKTOP();
  PasteRig rig;
  {
    PasteTarget target;
    ASSERT_TRUE(target.ready());
    ASSERT_TRUE(rig.inFront(target));
  }
  ASSERT_TRUE(waitFor([&] { return !rig.workspace->frontmostApplication(); }))
      << "in front: " << rig.workspace->frontmostApplication()->processID;
  EXPECT_FALSE(rig.probe().focusedTextElement);
  rig.paster->paste("kept in a note");
  waitFor([&] { return rig.notes.openCount() > 0; });
  EXPECT_EQ(rig.notes.openCount(), 1u);
}

TEST(AtspiTextPaster, AWindowOfThisProcessInFrontGivesANote) {
  MURMELO_REQUIRE_DESKTOP();
  PasteRig rig;
  QWindow window;
  window.resize(200, 100);
  window.show();
  window.requestActivate();
  ASSERT_TRUE(waitFor([&] {
    const auto front = rig.workspace->frontmostApplication();
    return front && front->processID == ::getpid();
  }));
  EXPECT_EQ(rig.workspace->frontmostApplication()->bundleID, "murmelo");
  EXPECT_FALSE(rig.paster->canTargetFrontmostApp());
  rig.paster->paste("kept in a note");
  EXPECT_TRUE(waitFor([&] { return rig.notes.openCount() == 1u; }));
}

TEST(AtspiTextPaster, ATerminalGetsControlShiftV) {
  MURMELO_REQUIRE_DESKTOP();
  PasteRig rig;
  PasteTarget target({"--desktop-id", "murmelo-test-terminal", "--terminal-chord"});
  ASSERT_TRUE(target.ready());
  ASSERT_TRUE(rig.inFront(target));
  EXPECT_EQ(rig.paster->chordForFrontmostApp(), pasteChord(true));
  EXPECT_EQ(rig.probe().pasteMenuEnabled, true);
  rig.paster->paste("ls -l");
  EXPECT_TRUE(target.waitForText("ls -l"));
  waitFor([&] { return !rig.paster->restorePending(); });
}

TEST(AtspiTextPaster, TheClipboardsFormatsAreBackAfterThePaste) {
  MURMELO_REQUIRE_DESKTOP("xclip");
  for (const bool twice : {false, true}) {
    SCOPED_TRACE(twice ? "a second paste while the first is under way" : "one paste");
    PasteRig rig;
    const QByteArray png = tinyPng();
    const QByteArray html = "<p>the <b>user's</b> clipboard</p>";
    ASSERT_TRUE(copyHere([&] {
      auto* data = new QMimeData;
      data->setData("image/png", png);
      data->setData("text/html", html);
      return data;
    }));
    PasteTarget target;
    ASSERT_TRUE(target.ready());
    ASSERT_TRUE(rig.inFront(target));

    rig.paster->paste("one");
    if (twice) {
      // The first has reached the clipboard (after its probe, which a loaded
      // machine may take longer than 0.1 s over), and is not restored yet.
      ASSERT_TRUE(waitFor([&] { return rig.paster->restorePending(); }));
      rig.paster->paste(" two");
    }
    EXPECT_TRUE(target.waitForText(twice ? "one two" : "one"));
    EXPECT_TRUE(waitFor([&] { return !rig.paster->restorePending(); }));
    const auto targets = xclip("TARGETS");
    ASSERT_TRUE(targets);
    EXPECT_THAT(targets->toStdString(), ::testing::HasSubstr("image/png"));
    EXPECT_THAT(targets->toStdString(), ::testing::HasSubstr("text/html"));
    EXPECT_EQ(xclip("image/png"), png);
    EXPECT_EQ(xclip("text/html"), html);
  }
}

// A target that takes the paste keys in late, as a busy application does,
// gets the text and not what is put back afterwards; the clipboard is back
// once it has read it.
TEST(AtspiTextPaster, ASlowTargetGetsTheTextAndTheClipboardIsBackAfterwards) {
  MURMELO_REQUIRE_DESKTOP("xclip");
  PasteRig rig;
  ASSERT_TRUE(copyHere("the user's text"));
  PasteTarget target({"--no-menu", "--slow-paste", "700"});
  ASSERT_TRUE(target.ready());
  ASSERT_TRUE(rig.inFront(target));
  rig.paster->paste("dictated");
  EXPECT_TRUE(target.waitForText("dictated")) << target.text();
  EXPECT_TRUE(waitFor([&] { return !rig.paster->restorePending(); }));
  EXPECT_EQ(xclip("UTF8_STRING"), QByteArray("the user's text"));
}

// A clipboard manager that follows the owners of both selections, as the
// common ones do: after a dictation pasted into an application, its history
// holds the person's own clip and a later copy, and not the dictated words.
TEST(AtspiTextPaster, AClipboardManagersHistoryKeepsThePersonsClipsButNotTheDictation) {
  MURMELO_REQUIRE_DESKTOP("copyq");
  PasteRig rig;
  ClipboardManager manager;
  ASSERT_TRUE(manager.ready());
  ASSERT_TRUE(copyHere("the person's own clip"));
  ASSERT_TRUE(waitFor([&] { return manager.holds("the person's own clip"); }));
  PasteTarget target({"--no-menu"});
  ASSERT_TRUE(target.ready());
  ASSERT_TRUE(rig.inFront(target));
  rig.paster->paste("dictated words");
  EXPECT_TRUE(target.waitForText("dictated words")) << target.text();
  EXPECT_TRUE(waitFor([&] { return !rig.paster->restorePending(); }));
  // The manager takes in each change of owner in turn: once it has the
  // next copy, it has seen the paste.
  TempFolder files;
  SelectionOwner later(offering(files, {{"UTF8_STRING", "a later copy"}}));
  ASSERT_TRUE(later.ready());
  EXPECT_TRUE(waitFor([&] { return manager.holds("a later copy"); }));
  const std::vector<std::string> history = manager.history();
  EXPECT_THAT(history, ::testing::Contains("the person's own clip"));
  EXPECT_THAT(history, ::testing::Not(::testing::Contains(::testing::HasSubstr("dictated"))));
}

// Another application's formats come back as they were, also one large
// enough to be sent in pieces, on both selections; a target it lists that
// does not exist is passed over.
TEST(AtspiTextPaster, AnotherApplicationsFormatsAreBackAfterThePaste) {
  MURMELO_REQUIRE_DESKTOP("xclip");
  PasteRig rig;
  QByteArray large(300 * 1024, '\0');
  for (qsizetype i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 7919) % 251);
  const QByteArray html = "<p>the <b>user's</b> clipboard</p>";
  TempFolder files;
  std::vector<std::string> options =
      offering(files, {{"UTF8_STRING", "the user's text"}, {"text/html", html}, {"image/png", large}});
  options.insert(options.end(), {"--piece", "65536", "--bogus-target"});
  SelectionOwner owner(options);
  ASSERT_TRUE(owner.ready());
  PasteTarget target({"--no-menu"});
  ASSERT_TRUE(target.ready());
  ASSERT_TRUE(rig.inFront(target));
  rig.paster->paste("dictated");
  EXPECT_TRUE(target.waitForText("dictated")) << target.text();
  EXPECT_TRUE(waitFor([&] { return !rig.paster->restorePending(); }));
  for (const std::string selection : {"clipboard", "primary"}) {
    SCOPED_TRACE(selection);
    EXPECT_EQ(xclip("UTF8_STRING", selection), QByteArray("the user's text"));
    EXPECT_EQ(xclip("text/html", selection), html);
    EXPECT_EQ(xclip("image/png", selection), large);
  }
}

// An owner of the selections that answers nothing, or says what it holds and
// then answers nothing: the paste goes on within a bound, the main loop turns
// all the while (Qt alone would hold it for seconds per request), and the
// dictated text does not stay on the clipboard.
TEST(AtspiTextPaster, AnOwnerThatStopsAnsweringHoldsNothingUp) {
  MURMELO_REQUIRE_DESKTOP("xclip");
  struct Case {
    const char* option;
    const char* logged;
  };
  for (const Case& c :
       {Case{"--ignore-all", "the owner of the clipboard did not answer; what it holds is not kept"},
        Case{"--ignore-data", "the owner of the clipboard stopped answering; 0 of its formats are kept"}}) {
    SCOPED_TRACE(c.option);
    vocalith::testsupport::LogCapture log;
    PasteRig rig;
    PasteTarget target({"--no-menu"});
    ASSERT_TRUE(target.ready());
    ASSERT_TRUE(rig.inFront(target));
    SelectionOwner owner({c.option});
    ASSERT_TRUE(owner.ready());

    LoopStallMeter loop;
    const auto asked = std::chrono::steady_clock::now();
    rig.paster->paste("past a hung owner");
    EXPECT_TRUE(target.waitForText("past a hung owner")) << target.text();
    // The owner's budget and the probe, with room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 3 * (kClipboardOwnerBudget + kPasteProbeBudget));
    EXPECT_TRUE(waitFor([&] { return !rig.paster->restorePending(); }));
    // Qt's clipboard held the loop 5 s per request; a loop that read the
    // owner itself would stand still up to the owner's budget.
    const auto stall = loop.longest();
    EXPECT_LT(stall, kClipboardOwnerBudget * 2 / 3) << "the main loop stood still " << stall.count() << " ms";
    EXPECT_THAT(log.messages("ax"), ::testing::Contains(c.logged));
    EXPECT_NE(xclip("UTF8_STRING"), QByteArray("past a hung owner"));
  }
}

// An owner that lists a hundred thousand formats: the paste waits no longer
// than one owner's budget, and what it holds on the formats read comes back.
// (A million took a loaded machine's X server longer than the owner's 1 s to
// answer.)
TEST(AtspiTextPaster, AnOwnerListingAHundredThousandFormatsHoldsThePasteNoLongerThanItsBudget) {
  MURMELO_REQUIRE_DESKTOP("xclip");
  vocalith::testsupport::LogCapture log;
  PasteRig rig;
  TempFolder files;
  std::vector<std::string> options = offering(files, {{"UTF8_STRING", "the user's text"}});
  options.insert(options.end(), {"--formats", "100000"});
  SelectionOwner owner(options);
  ASSERT_TRUE(owner.ready());
  PasteTarget target({"--no-menu"});
  ASSERT_TRUE(target.ready());
  ASSERT_TRUE(rig.inFront(target));
  const auto asked = std::chrono::steady_clock::now();
  rig.paster->paste("past a long list");
  EXPECT_TRUE(target.waitForText("past a long list", 20s)) << target.text();
  // The owner's budget (3 s), the probe and the text served, with room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
  EXPECT_TRUE(waitFor([&] { return !rig.paster->restorePending(); }));
  for (const std::string selection : {"clipboard", "primary"}) {
    EXPECT_EQ(xclip("UTF8_STRING", selection), QByteArray("the user's text")) << selection;
  }
  EXPECT_THAT(
      log.messages("ax"),
      ::testing::Contains(::testing::StartsWith("the owner of the clipboard lists 100002 formats; only the first")));
}

// An owner holding more than is kept: what came before the format that went
// past the bound comes back, the rest is not read (and not kept in memory).
TEST(ClipboardKeeper, AnOwnerHoldingMoreThanIsKeptCostsNoMore) {
  MURMELO_REQUIRE_DESKTOP("xclip");
  ensureGuiApplication();
  vocalith::testsupport::LogCapture log;
  TempFolder files;
  const QByteArray large(2 << 20, 'p');
  SelectionOwner owner(offering(files, {{"UTF8_STRING", "the user's text"}, {"image/png", large}}));
  ASSERT_TRUE(owner.ready());
  QtMainQueue queue;
  ClipboardKeeper keeper(queue, std::size_t{1} << 20);
  int presses = 0;
  keeper.paste("dictated", [&] {
    ++presses;
    return true;
  });
  ASSERT_TRUE(waitFor([&] { return presses == 1; }));
  // Nothing reads the text here: it waits its 2 s, then the earlier contents come back.
  EXPECT_TRUE(waitFor([&] { return !keeper.restorePending(); }, 10s));
  EXPECT_EQ(xclip("UTF8_STRING"), QByteArray("the user's text"));
  EXPECT_NE(xclip("image/png"), large);
  EXPECT_THAT(log.messages("ax"),
              ::testing::Contains("the owner of the clipboard holds more than 1 MiB; 1 of its formats are kept"));
}

// The owner of the clipboard holds the paste for its whole budget (pieces
// that never end) while another window comes in front: no keys go there, the
// words go into a note, and the clipboard does not keep them.
TEST(AtspiTextPaster, TheKeysGoOnlyToTheWindowThePasteWasMeantFor) {
  MURMELO_REQUIRE_DESKTOP("xclip", "xdotool");
  PasteRig rig;
  PasteTarget other({"--no-menu"});
  ASSERT_TRUE(other.ready());
  ASSERT_TRUE(rig.inFront(other));
  const auto otherWindow = rig.workspace->activeWindow();
  ASSERT_TRUE(otherWindow);
  PasteTarget meant({"--no-menu"});
  ASSERT_TRUE(meant.ready());
  ASSERT_TRUE(rig.inFront(meant));
  SelectionOwner owner({"--endless"});
  ASSERT_TRUE(owner.ready());
  const PasteProbe probe = rig.probe();
  ASSERT_TRUE(probe.canPaste());
  rig.paster->paste("meant for the first window", probe);
  ASSERT_TRUE(rig.paster->restorePending());
  ASSERT_TRUE(run("xdotool windowactivate " + std::to_string(*otherWindow)));
  ASSERT_TRUE(rig.inFront(other));
  EXPECT_TRUE(waitFor([&] { return rig.notes.openCount() == 1u; }, 20s));
  EXPECT_EQ(rig.notes.shown, std::vector<std::string>{"meant for the first window"});
  EXPECT_TRUE(waitFor([&] { return !rig.paster->restorePending(); }));
  waitFor([] { return false; }, 500ms);
  EXPECT_EQ(other.text(), "");
  EXPECT_EQ(meant.text(), "");
  EXPECT_NE(xclip("UTF8_STRING"), QByteArray("meant for the first window"));
}

// The paste keys cannot be made (the keymap has no V key): nothing is pasted,
// so the words go into a note rather than only into the log.
TEST(AtspiTextPaster, KeysThatCannotBePressedGiveANote) {
  MURMELO_REQUIRE_DESKTOP("xclip", "xmodmap");
  const auto keymap = run("xmodmap -pke");
  ASSERT_TRUE(keymap);
  std::optional<std::string> vKey;
  std::istringstream lines(*keymap);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("= v V") != std::string::npos) vKey = line.substr(0, line.find('=') - 1);
  }
  ASSERT_TRUE(vKey) << *keymap;
  PasteRig rig;
  PasteTarget target({"--no-menu"});
  ASSERT_TRUE(target.ready());
  ASSERT_TRUE(rig.inFront(target));
  const PasteProbe probe = rig.probe();
  ASSERT_TRUE(probe.canPaste());
  ASSERT_TRUE(run("xmodmap -e '" + *vKey + " ='"));
  rig.paster->paste("with no key to paste it", probe);
  const bool noted = waitFor([&] { return rig.notes.openCount() == 1u; }, 20s);
  EXPECT_TRUE(waitFor([&] { return !rig.paster->restorePending(); }));
  run("xmodmap -e '" + *vKey + " = v V v V'");
  EXPECT_TRUE(noted);
  EXPECT_EQ(rig.notes.shown, std::vector<std::string>{"with no key to paste it"});
  EXPECT_EQ(target.text(), "");
}

// A copy made while the dictated text waits to be read (no application reads
// it here, so it waits 2 s), by another application on both selections or
// by this process on the clipboard, stays the person's; also when a second
// dictation follows it. A selection still holding the dictated text gets the
// earlier contents back.
TEST(ClipboardKeeper, ACopyMadeAfterThePasteIsKept) {
  MURMELO_REQUIRE_DESKTOP("xclip");
  ensureGuiApplication();
  struct Case {
    const char* name;
    bool anotherApplication;
    bool secondDictation;
  };
  for (const Case& c : {Case{"another application", true, false}, Case{"this process", false, false},
                        Case{"another application, then a dictation", true, true},
                        Case{"this process, then a dictation", false, true}}) {
    SCOPED_TRACE(c.name);
    QtMainQueue queue;
    ClipboardKeeper keeper(queue);
    ASSERT_TRUE(copyHere("copied before", QClipboard::Clipboard));
    ASSERT_TRUE(copyHere("selected before", QClipboard::Selection));
    int presses = 0;
    keeper.paste("dictated", [&] {
      ++presses;
      return true;
    });
    ASSERT_TRUE(waitFor([&] { return presses == 1; }));
    TempFolder files;
    std::unique_ptr<SelectionOwner> owner;
    if (c.anotherApplication) {
      owner = std::make_unique<SelectionOwner>(offering(files, {{"UTF8_STRING", "copied after"}}));
      ASSERT_TRUE(owner->ready());
    } else {
      ASSERT_TRUE(copyHere("copied after", QClipboard::Clipboard));
    }
    ASSERT_TRUE(keeper.restorePending());
    if (c.secondDictation) {
      keeper.paste("dictated again", [&] {
        ++presses;
        return true;
      });
      ASSERT_TRUE(waitFor([&] { return presses == 2; }));
    }
    ASSERT_TRUE(waitFor([&] { return !keeper.restorePending(); }));
    EXPECT_EQ(xclip("UTF8_STRING"), QByteArray("copied after"));
    EXPECT_EQ(xclip("UTF8_STRING", "primary"), QByteArray(c.anotherApplication ? "copied after" : "selected before"));
  }
}

// While the words wait for the paste, both selections offer them with the
// marks clipboard managers pass over; what comes back is the person's as it
// was: unmarked when it was (this process's or another application's), and
// still marked, with no mark added, when a password manager marked it.
TEST(ClipboardKeeper, TheWordsForThePasteAreMarkedAndWhatComesBackAsItWas) {
  MURMELO_REQUIRE_DESKTOP("xclip");
  ensureGuiApplication();
  const QByteArray kde = "x-kde-passwordManagerHint";
  const QByteArray copyq = "application/x-copyq-hidden";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, QByteArray>> offered;  // by another application; none: this process's
    bool marked;
  };
  for (const Case& c : {Case{"this process's text", {}, false},
                        Case{"another application's text", {{"UTF8_STRING", "the person's text"}}, false},
                        Case{"a password manager's marked text",
                             {{"UTF8_STRING", "the person's text"}, {kde.toStdString(), "secret"}},
                             true}}) {
    SCOPED_TRACE(c.name);
    TempFolder files;
    std::unique_ptr<SelectionOwner> owner;
    if (c.offered.empty()) {
      ASSERT_TRUE(copyHere("the person's text", QClipboard::Clipboard));
      ASSERT_TRUE(copyHere("the person's text", QClipboard::Selection));
    } else {
      owner = std::make_unique<SelectionOwner>(offering(files, c.offered));
      ASSERT_TRUE(owner->ready());
    }
    QtMainQueue queue;
    ClipboardKeeper keeper(queue);
    struct Seen {
      std::vector<std::string> targets;
      std::optional<QByteArray> kde, copyq;
    };
    Seen during[2];
    const std::string selections[] = {"clipboard", "primary"};
    keeper.paste("dictated", [&] {
      for (int i = 0; i < 2; ++i) {
        during[i] = {targetsOf(selections[i]), xclip(kde.toStdString(), selections[i]),
                     xclip(copyq.toStdString(), selections[i])};
      }
      return true;
    });
    ASSERT_TRUE(waitFor([&] { return !keeper.restorePending(); }));
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(selections[i]);
      EXPECT_THAT(during[i].targets, ::testing::IsSupersetOf({kde.toStdString(), copyq.toStdString()}));
      EXPECT_EQ(during[i].kde, QByteArray("secret"));
      EXPECT_EQ(during[i].copyq, QByteArray("1"));
      EXPECT_EQ(xclip("UTF8_STRING", selections[i]), QByteArray("the person's text"));
      const std::vector<std::string> after = targetsOf(selections[i]);
      EXPECT_THAT(after, ::testing::Not(::testing::Contains(copyq.toStdString())));
      if (c.marked) {
        EXPECT_EQ(xclip(kde.toStdString(), selections[i]), QByteArray("secret"));
      } else {
        EXPECT_THAT(after, ::testing::Not(::testing::Contains(kde.toStdString())));
      }
    }
  }
}

// What counts as the paste being read: a text target sent whole, on either
// selection, to a client of the process of the window the keys went to
// (here this process: the requestors are its connections). A question for
// what is offered, a format refused, or another process's read (a clipboard
// manager's) is not; with no read the words are handed back, once, after the
// person's contents are back.
TEST(ClipboardKeeper, OnlyTheTargetsProcessHavingTheTextCountsAsThePaste) {
  MURMELO_REQUIRE_DESKTOP("xclip");
  ensureGuiApplication();
  enum class Who { window, secondConnection, otherProcess };
  struct Ask {
    Who who;
    const char* selection;
    const char* target;
  };
  struct Case {
    const char* name;
    std::vector<Ask> asks;  // made as the keys are pressed
    bool read;
  };
  for (const Case& c : {
           Case{"nobody asks", {}, false},
           Case{"the target reads the clipboard", {{Who::window, "CLIPBOARD", "UTF8_STRING"}}, true},
           Case{"the target reads the primary selection (xterm)", {{Who::window, "PRIMARY", "UTF8_STRING"}}, true},
           Case{"the target reads on a second connection", {{Who::secondConnection, "CLIPBOARD", "STRING"}}, true},
           Case{"the target asks what is offered, no more",
                {{Who::window, "CLIPBOARD", "TARGETS"}, {Who::window, "PRIMARY", "TARGETS"}},
                false},
           Case{"the target asks a format of its own, which is refused",
                {{Who::window, "CLIPBOARD", "application/x-rich-text"}},
                false},
           Case{"another process reads both",
                {{Who::otherProcess, "clipboard", "UTF8_STRING"}, {Who::otherProcess, "primary", "UTF8_STRING"}},
                false},
       }) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(copyHere("copied before", QClipboard::Clipboard));
    ASSERT_TRUE(copyHere("selected before", QClipboard::Selection));
    QtMainQueue queue;
    ClipboardKeeper keeper(queue);
    SelectionRequestor target, second;
    TempFolder folder;
    std::vector<std::unique_ptr<Child>> others;
    // What another process reads when the words are handed back (this
    // process is the target's: it would still get the words).
    std::vector<std::unique_ptr<Child>> handedBack;
    const auto readBack = [&](const char* selection) {
      return std::make_unique<Child>(
          std::vector<std::string>{"sh", "-c", "xclip -selection \"$1\" -o -t UTF8_STRING >\"$2\"", "sh", selection,
                                   (folder / (std::string("back-") + selection)).string()});
    };
    keeper.paste(
        "dictated",
        [&] {
          for (const Ask& ask : c.asks) {
            if (ask.who == Who::otherProcess) {
              const auto out = folder / ("other-" + std::to_string(others.size()));
              others.push_back(std::make_unique<Child>(
                  std::vector<std::string>{"sh", "-c", "xclip -selection \"$1\" -o -t \"$2\" >\"$3\"", "sh",
                                           ask.selection, ask.target, out.string()}));
            } else {
              (ask.who == Who::window ? target : second).ask(ask.selection, ask.target);
            }
          }
          return true;
        },
        target.window(),
        [&] {
          handedBack.push_back(readBack("clipboard"));
          handedBack.push_back(readBack("primary"));
        });
    ASSERT_TRUE(waitFor([&] { return !keeper.restorePending(); }));
    EXPECT_EQ(handedBack.size(), c.read ? 0u : 2u);
    for (const auto& child : handedBack) EXPECT_TRUE(waitFor([&] { return child->wait(0ms).has_value(); }));
    if (!c.read) {
      const auto contents = [&](const std::string& name) {
        std::ifstream in(folder / name);
        return std::string(std::istreambuf_iterator<char>(in), {});
      };
      EXPECT_EQ(contents("back-clipboard") + " / " + contents("back-primary"), "copied before / selected before");
    }
    // Every request was answered, with the words where they were asked for.
    const std::size_t asked =
        std::count_if(c.asks.begin(), c.asks.end(), [](const Ask& a) { return a.who != Who::otherProcess; });
    EXPECT_TRUE(waitFor([&] { return target.answers().size() + second.answers().size() == asked; }));
    for (std::size_t i = 0; i < others.size(); ++i) {
      EXPECT_TRUE(waitFor([&] { return others[i]->wait(0ms).has_value(); }));
      std::ifstream in(folder / ("other-" + std::to_string(i)));
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "dictated");
    }
    if (c.read) {
      EXPECT_THAT(target.answers().empty() ? second.answers() : target.answers(), ::testing::Contains("dictated"));
    }
    EXPECT_EQ(xclip("UTF8_STRING"), QByteArray("copied before"));
    EXPECT_EQ(xclip("UTF8_STRING", "primary"), QByteArray("selected before"));
  }
}

// The words arrive once in windows that read the paste (each by its own
// chord and selection), also in GTK 3 fields busy a while after their paste
// key and in a terminal that reads on a second connection (Alacritty), and go into a note when the window in front
// reads nothing: xterm with its paste key bound to something else, or a grab holding the keyboard as an open menu does.
// Either way the clipboard is the person's again.
TEST(AtspiTextPaster, WordsArriveOnceOrInANoteWhenNobodyReadsThem) {
  MURMELO_REQUIRE_DESKTOP("xclip", "xterm", "/usr/bin/python3", "alacritty");
  const std::string script = scriptPath("text_target.py");
  struct Case {
    const char* name;
    std::vector<std::string> command;  // empty: the Qt paste target
    bool grab;
    bool read;
  };
  const std::vector<std::string> xterm{"xterm", "-e", "/usr/bin/python3", script, "terminal"};
  const std::vector<std::string> deafXterm{
      "xterm", "-xrm",    "XTerm*VT100.translations: #override Shift<Key>Insert: bell()", "-e", "/usr/bin/python3",
      script,  "terminal"};
  for (const Case& c : {
           Case{"a Qt field", {}, false, true},
           Case{"a GTK 3 text view", {"/usr/bin/python3", script, "gtk3", "--textview"}, false, true},
           // It asks for its own format first, and for the text once its loop turns again.
           Case{"a GTK 3 text view busy 0.4 s after its paste key",
                {"/usr/bin/python3", script, "gtk3", "--textview", "--busy-after-paste", "400"},
                false,
                true},
           Case{"a GTK 3 entry busy 0.4 s after its paste key",
                {"/usr/bin/python3", script, "gtk3", "--busy-after-paste", "400"},
                false,
                true},
           Case{"xterm", xterm, false, true},
           Case{"xterm whose Shift+Insert rings the bell", deafXterm, false, false},
           Case{"a Qt field while a grab holds the keyboard", {}, true, false},
           // It reads on a second connection of its own; drawn without a GPU here.
           Case{"Alacritty",
                {"env", "LIBGL_ALWAYS_SOFTWARE=1", "alacritty", "-e", "/usr/bin/python3", script, "terminal"},
                false,
                true},
       }) {
    SCOPED_TRACE(c.name);
    PasteRig rig;
    ASSERT_TRUE(copyHere("the person's clip"));
    std::unique_ptr<PasteTarget> target =
        c.command.empty() ? std::make_unique<PasteTarget>(std::vector<std::string>{"--no-menu"})
                          : std::make_unique<PasteTarget>(c.command, std::map<std::string, std::string>{});
    ASSERT_TRUE(target->ready());
    ASSERT_TRUE(rig.inFront(*target));
    const PasteProbe probe = rig.probe();
    ASSERT_TRUE(probe.canPaste());
    std::optional<KeyboardGrab> grab;
    if (c.grab) {
      ASSERT_TRUE(grab.emplace().grabbed());
    }
    rig.paster->paste("dictated words", probe);
    if (c.read) {
      EXPECT_TRUE(target->waitForText("dictated words")) << target->text();
    }
    // Past the read wait, with room for a loaded machine.
    EXPECT_TRUE(waitFor([&] { return !rig.paster->restorePending(); }, 10 * kClipboardReadWait));
    grab.reset();
    EXPECT_EQ(rig.notes.shown, c.read ? std::vector<std::string>{} : std::vector<std::string>{"dictated words"});
    EXPECT_EQ(target->text(), c.read ? "dictated words" : "");
    EXPECT_EQ(xclip("UTF8_STRING"), QByteArray("the person's clip"));
  }
}

// At the app's end nobody would see a note: the words of each paste that
// nobody reads stay on the clipboard, the later ones added to the earlier;
// also when the end's bound cuts the pastes short before their read waits
// are over (the second is then never begun).
TEST(AtspiTextPaster, AtTheEndWordsNobodyReadsAreLeftOnTheClipboardAllOfThem) {
  MURMELO_REQUIRE_DESKTOP("xclip", "xterm", "/usr/bin/python3");
  const struct {
    const char* name;
    // The end's bound from the call; none: each paste within its own bounds.
    std::optional<std::chrono::milliseconds> bound;
  } cases[] = {
      {"each paste within its own bounds", std::nullopt},
      {"cut short by the end's bound", kEndHandoverShare + 500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vocalith::testsupport::LogCapture log;
    PasteRig rig;
    ASSERT_TRUE(copyHere("the person's clip"));
    PasteTarget deaf({"xterm", "-xrm", "XTerm*VT100.translations: #override Shift<Key>Insert: bell()", "-e",
                      "/usr/bin/python3", scriptPath("text_target.py"), "terminal"},
                     {});
    ASSERT_TRUE(deaf.ready());
    ASSERT_TRUE(rig.inFront(deaf));
    const PasteProbe probe = rig.probe();
    ASSERT_TRUE(probe.canPaste());
    rig.paster->paste("first words", probe);
    rig.paster->paste("second words", probe);
    const auto ending = std::chrono::steady_clock::now();
    if (c.bound) {
      rig.paster->finishPastes(ending + *c.bound);
      // Well before the two read waits would be over, with room for a loaded machine.
      EXPECT_LT(std::chrono::steady_clock::now() - ending, 2 * kClipboardReadWait);
      EXPECT_THAT(log.messages("ax"), ::testing::Contains("the app ends: the paste under way is cut short"));
    } else {
      EXPECT_TRUE(rig.paster->finishPastes());
    }
    EXPECT_TRUE(rig.notes.shown.empty());
    EXPECT_EQ(xclip("UTF8_STRING"), QByteArray("first words\nsecond words"));
    EXPECT_EQ(deaf.text(), "");
  }
}

// A hung application on the accessibility bus: the probe's answer is
// "unknown" within its budget, the main loop turns all the while, and the
// text goes to a note.
TEST(AtspiTextPaster, AnApplicationThatNeverAnswersGetsANoteWhileTheLoopTurns) {
  MURMELO_REQUIRE_DESKTOP("/usr/bin/python3");
  PasteRig rig;
  PasteTarget silent({"/usr/bin/python3", scriptPath("silent_accessible.py")}, {});
  ASSERT_TRUE(silent.ready());
  ASSERT_TRUE(rig.inFront(silent));
  LoopStallMeter loop;
  const auto asked = std::chrono::steady_clock::now();
  const PasteProbe probe = rig.probe();
  const auto took = std::chrono::steady_clock::now() - asked;
  const auto stall = loop.longest();
  EXPECT_FALSE(probe.focusedTextElement);
  EXPECT_EQ(probe.pasteMenuEnabled, std::nullopt);
  EXPECT_FALSE(probe.canPaste());
  // The budget (1 s) and the main thread's grace, with room for a loaded machine.
  EXPECT_LT(took, 10s);
  // A loop that waited on the bus would stand still for the whole budget.
  EXPECT_LT(stall, kPasteProbeBudget * 3 / 4)
      << "the main loop stood still " << stall.count() << " ms while the bus was asked";

  rig.paster->paste("kept in a note");
  EXPECT_TRUE(waitFor([&] { return rig.notes.openCount() == 1u; }, 10s));
  EXPECT_EQ(silent.text(), "");
}

TEST(AtspiTextPaster, ScreenRectTurnsTheYAxisAroundTheFirstScreen) {
  MURMELO_REQUIRE_DESKTOP();
  ensureGuiApplication();
  // The test desktop's screen is 1280x800.
  EXPECT_EQ(AtspiTextPaster::screenRect(10, 100, 300, 24), (ScreenRect{10, 676, 300, 24}));
}

// Stand-ins for applications that read the paste their own way, on a busy
// machine: each gets the words once and no note; one stalled past the read
// wait gets them too (from either selection, for a while after the keys),
// never the person's clipboard, and a note as well, since nothing told
// where they went; everyone else gets the person's clipboard meanwhile.
TEST(AtspiTextPaster, StandInTargetsGetTheWordsOnceOnABusyMachine) {
  MURMELO_REQUIRE_DESKTOP("xclip");
  struct Case {
    const char* name;
    std::vector<std::string> options;
    int pastes;
    bool note;
  };
  for (const Case& c : {
           Case{"reads on a second connection of its process", {"--second-connection"}, 3, false},
           Case{"asks a format of its own first, the text 0.4 s after the refusal",
                {"--refused-first", "400"},
                3,
                false},
           // As a browser does: the paste is dropped when the clipboard changed
           // between the reads, which come later the busier the machine is.
           Case{"reads the text twice and drops the paste when it changed in between",
                {"--stall", "300", "--twice", "300"},
                20,
                false},
           Case{"stalls 3.5 s after the paste key", {"--stall", "3500"}, 1, true},
       }) {
    SCOPED_TRACE(c.name);
    vocalith::testsupport::LogCapture log;
    BusyMachine busy;
    PasteRig rig;
    ASSERT_TRUE(copyHere("the person's clip"));
    std::vector<std::string> command{programPath("murmelo-clipboard-target")};
    command.insert(command.end(), c.options.begin(), c.options.end());
    PasteTarget target(command, {});
    ASSERT_TRUE(target.ready());
    ASSERT_TRUE(rig.inFront(target));
    std::string expected;
    int arrived = 0;
    for (int i = 0; i < c.pastes; ++i) {
      const std::string words = "dictation " + std::to_string(i + 1) + ". ";
      rig.paster->paste(words);
      if (c.note) {
        // The note comes at the read wait, the late read after it.
        EXPECT_TRUE(waitFor([&] { return rig.notes.openCount() == 1u; }, 60s));
        EXPECT_EQ(xclip("UTF8_STRING"), QByteArray("the person's clip"));
      }
      if (target.waitForText(expected + words, 60s)) ++arrived;
      expected = target.text();
      ASSERT_TRUE(waitFor([&] { return !rig.paster->restorePending(); }, 60s));
    }
    EXPECT_EQ(arrived, c.pastes) << target.text();
    EXPECT_EQ(rig.notes.openCount(), c.note ? 1u : 0u);
    EXPECT_EQ(xclip("UTF8_STRING"), QByteArray("the person's clip"));
    if (c.note) {
      EXPECT_THAT(log.messages("ax"),
                  ::testing::Contains("the application in front read the text late; it got the words"));
    }
  }
}

// At the app's end a large clipboard (here 128 MB copied with a Copy button)
// goes to the clipboard manager in pieces, and the end waits for it no
// longer than the handover's bound: what the manager has not read by then it
// does not get.
TEST(ClipboardKeeper, TheHandoverOfALargeClipboardKeepsItsBound) {
  MURMELO_REQUIRE_DESKTOP("xclip", "xfsettingsd");
  ensureGuiApplication();
  for (const std::string which : {"murmelo-clipboard-manager", "xfsettingsd"}) {
    SCOPED_TRACE(which);
    vocalith::testsupport::LogCapture log;
    TempFolder folder;
    auto manager = startClipboardManager(which, folder);
    ASSERT_TRUE(manager);
    QtMainQueue queue;
    ClipboardKeeper keeper(queue);
    ASSERT_TRUE(copyHere(QString(128 << 20, QChar('m'))));
    ASSERT_TRUE(keeper.finishPastes());
    const auto asked = std::chrono::steady_clock::now();
    const ClipboardHandover result = keeper.handClipboardToManager();
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_THAT(result, ::testing::AnyOf(ClipboardHandover::saved, ClipboardHandover::timedOut));
    // The bound, the second a manager may take to read what the app holds,
    // and room for a loaded machine (Qt's copy took 28.5 s).
    EXPECT_LT(took, kClipboardHandoverWait + kClipboardEndServe + 5s)
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  }
}
