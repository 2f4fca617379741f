// The paste's selection owner on an X server of the test's own (Xvfb),
// asked by clients of this process and of another one: every text target it
// can write and none it cannot, its other formats, MULTIPLE; large contents
// in pieces, reported whole only once the last piece went, while a
// requestor that stops reading holds nobody up; the reader's own formats
// for its process alone and for their time; another client taking a
// selection over; the handover to a clipboard manager within its bound.
// And against clients that send what no honest one would: requests for its
// own window, from before its claim, for windows that go at once, for more
// atoms than anyone has, and more stalled reads than it keeps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

// Before Xlib's headers, whose macros Qt's would take for its own names.
#include <QCoreApplication>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <signal.h>

#include <malloc.h>

#include <fstream>

#include "murmelo/platform/paste/SelectionServer.hpp"
#include "murmelo/testing/FakeClock.hpp"
#include "murmelo/testing/ManualMainQueue.hpp"
#include "support/DesktopTesting.hpp"
#include "x11/XDisplay.hpp"

using namespace murmelo;
using namespace murmelo::platform;
using namespace murmelo::platform::testing;
using namespace std::chrono_literals;

namespace {

using Steady = std::chrono::steady_clock;

// An X server of the test's own while it lives, named in DISPLAY. It never
// starts over: Xvfb does when its last client goes, and a connection made
// meanwhile (the next step's) is refused.
class PrivateXServer {
 public:
  PrivateXServer() {
    if (!run("command -v Xvfb >/dev/null")) return;
    const auto file = folder_ / "display";
    server_ = std::make_unique<Child>(std::vector<std::string>{
        "sh", "-c", "exec Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 320x240x24 3>\"$0\" 2>/dev/null",
        file.string()});
    std::string number;
    waitFor([&] {
      std::ifstream in(file);
      return static_cast<bool>(std::getline(in, number)) && !number.empty();
    });
    if (!number.empty()) display_.emplace("DISPLAY", ":" + number);
  }
  bool running() const { return display_.has_value(); }
  // It dies at once, as at a logout that takes it first.
  void kill() const { ::kill(server_->pid(), SIGKILL); }

 private:
  TempFolder folder_;
  std::unique_ptr<Child> server_;
  std::optional<ScopedEnvironment> display_;
};

// A client asking for a selection through a connection of its own.
class Requestor {
 public:
  Requestor() : d_(XOpenDisplay(nullptr)) {
    XSetWindowAttributes attributes{};
    attributes.event_mask = PropertyChangeMask;
    window_ = XCreateWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                            CWEventMask, &attributes);
    XSync(d_, False);
  }
  ~Requestor() { XCloseDisplay(d_); }
  Requestor(const Requestor&) = delete;
  Requestor& operator=(const Requestor&) = delete;

  Display* display() const { return d_; }
  std::uint32_t window() const { return static_cast<std::uint32_t>(window_); }
  Atom atom(const std::string& name) const { return XInternAtom(d_, name.c_str(), False); }
  std::string name(Atom atom) const {
    char* text = XGetAtomName(d_, atom);
    std::string out = text ? text : "";
    if (text) XFree(text);
    return out;
  }

  struct Answer {
    std::string type;  // "<refused>" when the owner refused
    std::string bytes;
    std::vector<unsigned long> items;  // format 32
  };
  // Asks for `target`; with `stopAfter`, stops reading pieces after that many.
  Answer read(const std::string& selection, const std::string& target, std::optional<int> stopAfter = std::nullopt,
              Time time = CurrentTime) {
    const Atom property = atom("MURMELO_TEST_READ");
    XConvertSelection(d_, atom(selection), atom(target), property, window_, time);
    XFlush(d_);
    XEvent event;
    if (!next([&](const XEvent& e) { return e.type == SelectionNotify && e.xselection.requestor == window_; }, event)) {
      return {"<no answer>", {}, {}};
    }
    if (event.xselection.property == None) return {"<refused>", {}, {}};
    Answer answer = take(property);
    if (answer.type != "INCR") return answer;
    Answer whole{"", {}, {}};
    for (int pieces = 0;; ++pieces) {
      if (stopAfter && pieces == *stopAfter) return {"<stopped>", whole.bytes, {}};
      if (!next(
              [&](const XEvent& e) {
                return e.type == PropertyNotify && e.xproperty.window == window_ && e.xproperty.atom == property &&
                       e.xproperty.state == PropertyNewValue;
              },
              event)) {
        return {"<no piece>", whole.bytes, {}};
      }
      Answer piece = take(property);
      if (piece.bytes.empty()) return whole;
      whole.type = piece.type;
      whole.bytes += piece.bytes;
    }
  }
  // MULTIPLE of `targets`: what each property holds afterwards ("<refused>" for None).
  std::vector<std::string> readMultiple(const std::string& selection, const std::vector<std::string>& targets) {
    std::vector<Atom> pairs;
    for (std::size_t i = 0; i < targets.size(); ++i) {
      pairs.push_back(atom(targets[i]));
      pairs.push_back(atom("MURMELO_TEST_M" + std::to_string(i)));
    }
    const Atom property = atom("MURMELO_TEST_MULTIPLE");
    XChangeProperty(d_, window_, property, atom("ATOM_PAIR"), 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(pairs.data()), static_cast<int>(pairs.size()));
    XConvertSelection(d_, atom(selection), atom("MULTIPLE"), property, window_, CurrentTime);
    XFlush(d_);
    XEvent event;
    std::vector<std::string> out;
    if (!next([&](const XEvent& e) { return e.type == SelectionNotify && e.xselection.requestor == window_; }, event) ||
        event.xselection.property == None) {
      return out;
    }
    const Answer answered = take(property);
    for (std::size_t i = 0; i + 1 < answered.items.size(); i += 2) {
      out.push_back(answered.items[i + 1] == None ? "<refused>" : take(static_cast<Atom>(answered.items[i + 1])).bytes);
    }
    return out;
  }

 private:
  template <typename Match>
  bool next(Match match, XEvent& event) {
    const auto deadline = Steady::now() + 60s;
    while (Steady::now() < deadline) {
      while (XPending(d_) > 0) {
        XNextEvent(d_, &event);
        if (match(event)) return true;
      }
      pollfd fd{ConnectionNumber(d_), POLLIN, 0};
      ::poll(&fd, 1, 50);
    }
    return false;
  }
  Answer take(Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    Answer answer;
    XGetWindowProperty(d_, window_, property, 0, 1L << 26, True, AnyPropertyType, &type, &format, &count, &after,
                       &data);
    answer.type = type == None ? "<none>" : name(type);
    if (data && format == 8) answer.bytes.assign(reinterpret_cast<const char*>(data), count);
    if (data && format == 32) {
      const auto* items = reinterpret_cast<const unsigned long*>(data);
      answer.items.assign(items, items + count);
    }
    if (data) XFree(data);
    XFlush(d_);
    return answer;
  }

  Display* d_;
  Window window_ = 0;
};

// The server with a main queue of the test's, and what it reported.
struct Served {
  murmelo::testing::FakeClock clock;
  murmelo::testing::ManualMainQueue queue{clock};
  std::vector<SelectionTransfer> transfers;
  std::vector<std::tuple<Selection, std::uint32_t, bool>> owners;
  bool displayGone = false;
  std::unique_ptr<SelectionServer> server = SelectionServer::start(
      queue, SelectionServer::Listener{
                 [this](const SelectionTransfer& t) { transfers.push_back(t); },
                 [this](Selection s, std::uint32_t owner, bool wasOurs) { owners.emplace_back(s, owner, wasOurs); },
                 {},
                 [this] { displayGone = true; }});

  bool set(Selection selection, SelectionFormats formats) {
    std::optional<bool> held;
    server->set(selection, std::make_shared<const SelectionFormats>(std::move(formats)), [&](bool h) { held = h; });
    queue.runUntil([&] { return held.has_value(); }, 60s);
    return held.value_or(false);
  }
  // Runs what the server reported until `done` holds.
  bool until(const std::function<bool()>& done) { return queue.runUntil(done, 60s); }
};

#define MURMELO_REQUIRE_X_SERVER(server)                                                    \
  do {                                                                                      \
    if (!(server).running()) GTEST_SKIP() << "Xvfb is missing (scripts/setup installs it)"; \
  } while (0)

}  // namespace

TEST(SelectionServer, AnswersEveryTextTargetItCanWriteAndRefusesTheRest) {
  PrivateXServer x;
  MURMELO_REQUIRE_X_SERVER(x);
  struct Case {
    const char* target;
    // For a Latin-1 text and for one beyond it: the type and bytes, or "<refused>".
    std::pair<std::string, std::string> latin, beyond;
  };
  const std::string latinText = "caf\xc3\xa9 au lait";        // café au lait
  const std::string beyondText = "caf\xc3\xa9 \xe2\x82\xac";  // café €
  const std::pair<std::string, std::string> refused{"<refused>", ""};
  const Case cases[] = {
      {"UTF8_STRING", {"UTF8_STRING", latinText}, {"UTF8_STRING", beyondText}},
      {"STRING", {"STRING", "caf\xe9 au lait"}, refused},
      {"TEXT", {"STRING", "caf\xe9 au lait"}, {"UTF8_STRING", beyondText}},
      // Beyond Latin-1 as Xlib writes it in the locale, where it can.
      {"COMPOUND_TEXT", {"COMPOUND_TEXT", "caf\xe9 au lait"}, {"<either>", ""}},
      {"text/plain", {"text/plain", latinText}, {"text/plain", beyondText}},
      {"text/plain;charset=utf-8", {"text/plain;charset=utf-8", latinText}, {"text/plain;charset=utf-8", beyondText}},
      {"text/plain;charset=UTF-8", {"text/plain;charset=UTF-8", latinText}, {"text/plain;charset=UTF-8", beyondText}},
      {"text/plain;charset=ISO-8859-1", {"text/plain;charset=ISO-8859-1", "caf\xe9 au lait"}, refused},
      {"text/plain;charset=us-ascii", refused, refused},
      // Any other charset iconv can write it in.
      {"text/plain;charset=utf-16le",
       {"text/plain;charset=utf-16le", std::string("c\0a\0f\0\xe9\0 \0a\0u\0 \0l\0a\0i\0t\0", 24)},
       {"text/plain;charset=utf-16le", std::string("c\0a\0f\0\xe9\0 \0\xac\x20", 12)}},
      {"text/plain;charset=x-no-such-charset", refused, refused},
      {"text/html", {"text/html", "<b>kept</b>"}, {"text/html", "<b>kept</b>"}},
      {"image/png", refused, refused},
  };
  Served served;
  ASSERT_TRUE(served.server);
  Requestor requestor;
  for (const bool latin : {true, false}) {
    SCOPED_TRACE(latin ? "Latin-1 text" : "text beyond Latin-1");
    ASSERT_TRUE(served.set(Selection::clipboard,
                           SelectionFormats{latin ? latinText : beyondText, {{"text/html", "<b>kept</b>"}}}));
    served.transfers.clear();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.target);
      const auto& expected = latin ? c.latin : c.beyond;
      const Requestor::Answer answer = requestor.read("CLIPBOARD", c.target);
      if (expected.first == "<either>") {
        EXPECT_THAT(answer.type, ::testing::AnyOf("<refused>", c.target));
        continue;
      }
      EXPECT_EQ(answer.type, expected.first);
      EXPECT_EQ(answer.bytes, expected.second);
    }
    // Each request reported once, as text or not, and whole where it was answered.
    ASSERT_TRUE(served.until([&] { return served.transfers.size() == std::size(cases); }));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      SCOPED_TRACE(cases[i].target);
      EXPECT_EQ(served.transfers[i].target, cases[i].target);
      EXPECT_EQ(served.transfers[i].text, std::string_view(cases[i].target).starts_with("text/plain") ||
                                              std::string_view(cases[i].target).find('/') == std::string_view::npos);
      const std::string& type = (latin ? cases[i].latin : cases[i].beyond).first;
      if (type != "<either>") {
        EXPECT_EQ(served.transfers[i].whole, type != "<refused>");
      }
      EXPECT_EQ(served.transfers[i].pid, ::getpid());
    }
    // What it offers: the protocol's targets, the text targets it can write, its other formats.
    const Requestor::Answer offered = requestor.read("CLIPBOARD", "TARGETS");
    std::vector<std::string> names;
    for (const unsigned long item : offered.items) names.push_back(requestor.name(static_cast<Atom>(item)));
    std::vector<std::string> expected{"TARGETS",   "TIMESTAMP", "MULTIPLE", "UTF8_STRING", "text/plain;charset=utf-8",
                                      "text/plain"};
    if (latin) expected.push_back("STRING");
    expected.push_back("TEXT");
    if (std::find(names.begin(), names.end(), "COMPOUND_TEXT") != names.end()) expected.push_back("COMPOUND_TEXT");
    expected.push_back("text/html");
    EXPECT_EQ(names, expected);
  }
  // Several at once; a refused one's property is None.
  EXPECT_EQ(requestor.readMultiple("CLIPBOARD", {"UTF8_STRING", "image/png", "text/html"}),
            (std::vector<std::string>{beyondText, "<refused>", "<b>kept</b>"}));
}

TEST(SelectionServer, SendsLargeContentsInPiecesAndReportsThemWholeOnlyAtTheEnd) {
  PrivateXServer x;
  MURMELO_REQUIRE_X_SERVER(x);
  Served served;
  ASSERT_TRUE(served.server);
  std::string large(5'000'000, 'x');
  for (std::size_t i = 0; i < large.size(); i += 997) large[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(served.set(Selection::clipboard, SelectionFormats{large, {{"application/octet-stream", large}}}));
  Requestor stalled, reader;
  // One stops after the first piece, and never deletes another: the other
  // still gets everything, and only its transfer is whole.
  EXPECT_EQ(stalled.read("CLIPBOARD", "application/octet-stream", 1).type, "<stopped>");
  const Requestor::Answer answer = reader.read("CLIPBOARD", "UTF8_STRING");
  EXPECT_EQ(answer.type, "UTF8_STRING");
  EXPECT_TRUE(answer.bytes == large) << answer.bytes.size() << " bytes";
  ASSERT_TRUE(served.until([&] { return !served.transfers.empty(); }));
  EXPECT_EQ(served.transfers.size(), 1u);
  EXPECT_EQ(served.transfers[0].target, "UTF8_STRING");
  EXPECT_EQ(served.transfers[0].requestor, reader.window());
  EXPECT_TRUE(served.transfers[0].whole);
}

// The reader is the process of the window watched: a client of this process
// on another connection is it, a client of another process is not.
TEST(SelectionServer, GivesTheReadersProcessItsOwnFormatsForTheirTime) {
  PrivateXServer x;
  MURMELO_REQUIRE_X_SERVER(x);
  if (!run("command -v xclip >/dev/null")) GTEST_SKIP() << "xclip is missing (scripts/setup installs it)";
  Served served;
  ASSERT_TRUE(served.server);
  Requestor window, secondConnection;
  ASSERT_TRUE(served.set(Selection::clipboard, SelectionFormats{"the person's clip", {}}));
  served.server->watchReader(window.window());
  served.server->serveReader(Selection::clipboard,
                             std::make_shared<const SelectionFormats>(SelectionFormats{"dictated", {}}),
                             Steady::now() + 3s);
  EXPECT_EQ(secondConnection.read("CLIPBOARD", "UTF8_STRING").bytes, "dictated");
  EXPECT_EQ(run("xclip -selection clipboard -o -t UTF8_STRING"), "the person's clip");
  // The words go with the reader's first whole text read: its next paste is
  // of what the person copied.
  EXPECT_EQ(window.read("CLIPBOARD", "UTF8_STRING").bytes, "the person's clip");
  ASSERT_TRUE(served.until([&] { return served.transfers.size() == 3; }));
  EXPECT_TRUE(served.transfers[0].byReader);
  EXPECT_TRUE(served.transfers[0].late);
  EXPECT_FALSE(served.transfers[1].byReader);
  EXPECT_FALSE(served.transfers[1].late);
  EXPECT_NE(served.transfers[1].pid, ::getpid());
  EXPECT_TRUE(served.transfers[2].byReader);
  EXPECT_FALSE(served.transfers[2].late);
  // Their time up, the reader gets what everyone gets, read or not.
  served.server->serveReader(Selection::clipboard,
                             std::make_shared<const SelectionFormats>(SelectionFormats{"dictated", {}}),
                             Steady::now() + 3s);
  waitFor([] { return false; }, 3s);
  EXPECT_EQ(secondConnection.read("CLIPBOARD", "UTF8_STRING").bytes, "the person's clip");
}

TEST(SelectionServer, ReportsAnotherClientTakingASelectionAndHoldsItAgainWhenAsked) {
  PrivateXServer x;
  MURMELO_REQUIRE_X_SERVER(x);
  Served served;
  ASSERT_TRUE(served.server);
  ASSERT_TRUE(served.set(Selection::primary, SelectionFormats{"selected", {}}));
  Requestor other;
  XSetSelectionOwner(other.display(), XA_PRIMARY, other.window(), CurrentTime);
  XSync(other.display(), False);
  ASSERT_TRUE(served.until([&] { return !served.owners.empty(); }));
  EXPECT_EQ(served.owners[0], std::make_tuple(Selection::primary, other.window(), true));
  // Held again: what it holds now is what it serves.
  ASSERT_TRUE(served.set(Selection::primary, SelectionFormats{"selected again", {}}));
  EXPECT_EQ(other.read("PRIMARY", "UTF8_STRING").bytes, "selected again");
}

// The handover's bound holds over the whole of it: a manager still reading
// pieces when it passes gets no more, and the answer comes in time.
TEST(SelectionServer, HandsTheClipboardOverWithinItsBound) {
  PrivateXServer x;
  MURMELO_REQUIRE_X_SERVER(x);
  const std::string manager = programPath("murmelo-clipboard-manager");
  if (::access(manager.c_str(), X_OK) != 0) GTEST_SKIP() << "murmelo-clipboard-manager was not built here";
  struct Case {
    const char* name;
    std::size_t bytes;
    std::vector<std::string> options;
    ClipboardHandover expected;
    std::chrono::seconds bound;  // only a fault waits out a minute
  };
  for (const Case& c : {Case{"a small clipboard", 1000, {}, ClipboardHandover::saved, 60s},
                        Case{"9 MB in pieces", 9u << 20, {}, ClipboardHandover::saved, 60s},
                        Case{"a manager that never answers", 1000, {"--silent"}, ClipboardHandover::timedOut, 2s},
                        Case{"9 MB to a manager that reads too slowly for the bound",
                             9u << 20,
                             {"--slow", "6000"},
                             ClipboardHandover::timedOut,
                             2s}}) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    std::vector<std::string> argv{manager, "--ready", (folder / "ready").string(), "--log", (folder / "log").string()};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    Child child(argv);
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(folder / "ready"); }, 60s));
    Served served;
    ASSERT_TRUE(served.server);
    ASSERT_TRUE(served.set(Selection::clipboard, SelectionFormats{std::string(c.bytes, 'w'), {}}));
    std::optional<HandoverOutcome> outcome;
    const auto bound = c.bound;
    const auto asked = Steady::now();
    served.server->handOver(asked + bound, [&](HandoverOutcome o) { outcome = std::move(o); });
    ASSERT_TRUE(served.until([&] { return outcome.has_value(); }));
    EXPECT_EQ(outcome->result, c.expected);
    EXPECT_EQ(outcome->offered, std::vector<std::string>{"UTF8_STRING"});
    // What the manager read whole: all when it kept it, none when it read too slowly.
    EXPECT_EQ(outcome->delivered.size(), c.expected == ClipboardHandover::saved ? 1u : 0u);
    // The bound, and the answer's way to the main thread on a loaded machine
    // (the slow manager would take 18 s for all).
    EXPECT_LT(Steady::now() - asked, bound + 10s);
    // The app ends there.
    served.server.reset();
    if (c.options == std::vector<std::string>{"--slow", "6000"}) {
      // The pieces past the bound never went: the manager kept nothing.
      const auto log = [&] {
        std::ifstream in(folder / "log");
        return std::string(std::istreambuf_iterator<char>(in), {});
      };
      EXPECT_TRUE(waitFor([&] { return log().find("saved") != std::string::npos; }, 60s));
      EXPECT_THAT(log(), ::testing::HasSubstr("saved 0 targets"));
    }
  }
}

namespace {

// Waits for a SelectionNotify to `window` on `d`, discarding other events;
// its property, or nullopt without one.
std::optional<Atom> awaitNotify(Display* d, Window window) {
  const auto deadline = Steady::now() + 60s;
  while (Steady::now() < deadline) {
    while (XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      if (event.type == SelectionNotify && event.xselection.requestor == window) return event.xselection.property;
    }
    pollfd fd{ConnectionNumber(d), POLLIN, 0};
    ::poll(&fd, 1, 50);
  }
  return std::nullopt;
}

}  // namespace

// A client naming the server's own window as the requestor of a read in
// pieces, and deleting the pieces there as a reader would: were it answered,
// the transfer's end would switch off the events of the window the server's
// claims wait on, and it would never claim again.
TEST(SelectionServer, RefusesRequestsForItsOwnWindowAndStillClaims) {
  PrivateXServer x;
  MURMELO_REQUIRE_X_SERVER(x);
  for (const bool multiple : {false, true}) {
    SCOPED_TRACE(multiple ? "inside MULTIPLE" : "a read");
    Served served;
    ASSERT_TRUE(served.server);
    ASSERT_TRUE(served.set(Selection::clipboard,
                           SelectionFormats{"mine", {{"application/octet-stream", std::string(5'000'000, 'b')}}}));
    Requestor hostile;
    Display* d = hostile.display();
    const Window own = served.server->window();
    const Atom property = hostile.atom("MURMELO_TEST_STOLEN");
    if (multiple) {
      const Atom pairs[] = {hostile.atom("application/octet-stream"), property};
      XChangeProperty(d, own, hostile.atom("MURMELO_TEST_PAIRS"), hostile.atom("ATOM_PAIR"), 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(pairs), 2);
      XConvertSelection(d, hostile.atom("CLIPBOARD"), hostile.atom("MULTIPLE"), hostile.atom("MURMELO_TEST_PAIRS"), own,
                        CurrentTime);
    } else {
      XConvertSelection(d, hostile.atom("CLIPBOARD"), hostile.atom("application/octet-stream"), property, own,
                        CurrentTime);
    }
    // Each deletion would ask for the next piece; a read of its own between
    // them waits until the server has handled it.
    for (int round = 0; round < 4; ++round) {
      XDeleteProperty(d, own, property);
      EXPECT_EQ(hostile.read("CLIPBOARD", "UTF8_STRING").bytes, "mine");
    }
    ASSERT_TRUE(served.set(Selection::clipboard, SelectionFormats{"next", {}}));
    EXPECT_EQ(hostile.read("CLIPBOARD", "UTF8_STRING").bytes, "next");
  }
}

// A request stamped before the claim is for what was held then; CurrentTime
// and the claim's own time are now.
TEST(SelectionServer, RefusesARequestFromBeforeItsClaim) {
  PrivateXServer x;
  MURMELO_REQUIRE_X_SERVER(x);
  Served served;
  ASSERT_TRUE(served.server);
  ASSERT_TRUE(served.set(Selection::clipboard, SelectionFormats{"mine", {}}));
  Requestor requestor;
  const Requestor::Answer stamp = requestor.read("CLIPBOARD", "TIMESTAMP");
  ASSERT_EQ(stamp.items.size(), 1u);
  const Time claimed = static_cast<Time>(stamp.items[0]);
  ASSERT_GT(claimed, 0u);
  const std::pair<Time, std::string> cases[] = {{claimed - 1, "<refused>"},
                                                {1, "<refused>"},
                                                {claimed, "UTF8_STRING"},
                                                {claimed + 1000, "UTF8_STRING"},
                                                {CurrentTime, "UTF8_STRING"}};
  for (const auto& [time, expected] : cases) {
    SCOPED_TRACE(time);
    EXPECT_EQ(requestor.read("CLIPBOARD", "UTF8_STRING", std::nullopt, time).type, expected);
    EXPECT_EQ(requestor.read("CLIPBOARD", "TARGETS", std::nullopt, time).type,
              expected == "<refused>" ? "<refused>" : "ATOM");
  }
}

// A window gone before the answer reached it had nothing: not whole, so no
// read is counted, and no transfer in pieces is left waiting for it.
TEST(SelectionServer, CountsNothingSentToAWindowThatWentAway) {
  PrivateXServer x;
  MURMELO_REQUIRE_X_SERVER(x);
  Served served;
  ASSERT_TRUE(served.server);
  ASSERT_TRUE(served.set(Selection::clipboard,
                         SelectionFormats{"mine", {{"application/octet-stream", std::string(5'000'000, 'b')}}}));
  Requestor requestor;
  Display* d = requestor.display();
  for (const char* target : {"UTF8_STRING", "application/octet-stream"}) {
    SCOPED_TRACE(target);
    const Window gone =
        XCreateWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent, 0, nullptr);
    XConvertSelection(d, requestor.atom("CLIPBOARD"), requestor.atom(target), requestor.atom("MURMELO_TEST_READ"), gone,
                      CurrentTime);
    XDestroyWindow(d, gone);
    XSync(d, False);
    const auto record = [&] {
      return std::find_if(served.transfers.begin(), served.transfers.end(),
                          [&](const SelectionTransfer& t) { return t.requestor == gone; });
    };
    ASSERT_TRUE(served.until([&] { return record() != served.transfers.end(); }));
    EXPECT_FALSE(record()->whole);
    EXPECT_EQ(requestor.read("CLIPBOARD", target).bytes.size(),
              std::string_view(target) == "UTF8_STRING" ? 4u : 5'000'000u);
  }
}

// A reader that asks again into the same property while the first transfer
// in pieces runs there gets the second whole.
TEST(SelectionServer, TakesASecondRequestIntoTheSamePropertyOverTheFirst) {
  PrivateXServer x;
  MURMELO_REQUIRE_X_SERVER(x);
  Served served;
  ASSERT_TRUE(served.server);
  std::string large(9'000'000, 'x');
  for (std::size_t i = 0; i < large.size(); i += 997) large[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(served.set(Selection::clipboard, SelectionFormats{large, {}}));
  Requestor reader;
  EXPECT_EQ(reader.read("CLIPBOARD", "UTF8_STRING", 1).type, "<stopped>");
  const Requestor::Answer again = reader.read("CLIPBOARD", "UTF8_STRING");
  EXPECT_EQ(again.type, "UTF8_STRING");
  EXPECT_TRUE(again.bytes == large) << again.bytes.size() << " bytes";
  ASSERT_TRUE(served.until([&] { return served.transfers.size() == 2; }));
  EXPECT_FALSE(served.transfers[0].whole);
  EXPECT_TRUE(served.transfers[1].whole);
}

// MULTIPLE requests naming hundreds of thousands of atom ids (made up: they
// cost the sender nothing) leave the server's memory as it was, and it still
// answers at once.
TEST(SelectionServer, KeepsNothingOfTheAtomsARequestNames) {
  PrivateXServer x;
  MURMELO_REQUIRE_X_SERVER(x);
  Served served;
  ASSERT_TRUE(served.server);
  ASSERT_TRUE(served.set(Selection::clipboard, SelectionFormats{"mine", {}}));
  Requestor hostile;
  Display* d = hostile.display();
  const Atom property = hostile.atom("MURMELO_TEST_PAIRS");
  Window window = hostile.window();
  Atom next = 1'000'000;
  const auto flood = [&] {
    std::vector<Atom> pairs;
    for (int k = 0; k < 32'768; ++k) {
      pairs.push_back(next++);
      pairs.push_back(property);
    }
    XChangeProperty(d, window, property, hostile.atom("ATOM_PAIR"), 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(pairs.data()), static_cast<int>(pairs.size()));
    XConvertSelection(d, hostile.atom("CLIPBOARD"), hostile.atom("MULTIPLE"), property, window, CurrentTime);
    XFlush(d);
    return awaitNotify(d, window).has_value();
  };
  ASSERT_TRUE(flood());
  ASSERT_TRUE(served.until([&] { return served.queue.pendingJobs() == 0; }));
  served.transfers.clear();
  const std::size_t before = mallinfo2().uordblks;
  for (int request = 0; request < 10; ++request) ASSERT_TRUE(flood());
  ASSERT_TRUE(served.until([&] { return served.queue.pendingJobs() == 0; }));
  served.transfers.clear();
  served.transfers.shrink_to_fit();
  const std::size_t after = mallinfo2().uordblks;
  EXPECT_LT(after, before + (1u << 20)) << (after - before) << " bytes more";
  EXPECT_EQ(hostile.read("CLIPBOARD", "UTF8_STRING").bytes, "mine");
}

// Stalled reads in pieces by many clients, more than the server keeps: the
// clipboard manager at the end still reads all of the clipboard, and the
// handover says what reached it.
TEST(SelectionServer, HandsTheClipboardOverPastStalledReads) {
  PrivateXServer x;
  MURMELO_REQUIRE_X_SERVER(x);
  const std::string manager = programPath("murmelo-clipboard-manager");
  if (::access(manager.c_str(), X_OK) != 0) GTEST_SKIP() << "murmelo-clipboard-manager was not built here";
  TempFolder folder;
  Child child({manager, "--ready", (folder / "ready").string(), "--log", (folder / "log").string()});
  ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(folder / "ready"); }, 60s));
  Served served;
  ASSERT_TRUE(served.server);
  const std::string large(5'000'000, 'w');
  ASSERT_TRUE(served.set(Selection::clipboard, SelectionFormats{large, {{"text/html", large}}}));
  std::vector<std::unique_ptr<Requestor>> hostile;
  for (int client = 0; client < 9; ++client) {
    auto& requestor = *hostile.emplace_back(std::make_unique<Requestor>());
    Display* d = requestor.display();
    for (int read = 0; read < 10; ++read) {
      XConvertSelection(d, requestor.atom("CLIPBOARD"), requestor.atom("UTF8_STRING"),
                        requestor.atom("MURMELO_TEST_STALLED" + std::to_string(read)), requestor.window(), CurrentTime);
    }
    XSync(d, False);
  }
  // Every one of them answered (and stalled at the start) before the handover.
  Requestor later;
  EXPECT_EQ(later.read("CLIPBOARD", "TARGETS").type, "ATOM");
  std::optional<HandoverOutcome> outcome;
  served.server->handOver(Steady::now() + 60s, [&](HandoverOutcome o) { outcome = std::move(o); });
  ASSERT_TRUE(served.until([&] { return outcome.has_value(); }));
  EXPECT_EQ(outcome->result, ClipboardHandover::saved);
  EXPECT_EQ(outcome->offered, (std::vector<std::string>{"UTF8_STRING", "text/html"}));
  EXPECT_THAT(outcome->delivered, ::testing::UnorderedElementsAre("UTF8_STRING", "text/html"));
}

// The handover's answer may come after the end stopped waiting for it (the
// owner's thread held up): it runs clean then.
TEST(SelectionServer, HandoverAnswerThatComesAfterTheWaitRunsClean) {
  PrivateXServer x;
  MURMELO_REQUIRE_X_SERVER(x);
  // The wait runs Qt's loop; one application object for the process.
  static int argc = 1;
  static char name[] = "murmelo_platform_tests";
  static char* argv[] = {name, nullptr};
  if (!QCoreApplication::instance()) {
    static QCoreApplication app(argc, argv);
  }
  Served served;
  ASSERT_TRUE(served.server);
  ASSERT_TRUE(served.set(Selection::clipboard, SelectionFormats{"mine", {}}));
  // The test's main queue runs nothing while the handover waits: its answer
  // (no manager) comes late.
  EXPECT_EQ(handClipboardToManager(served.server.get(), 100ms), ClipboardHandover::timedOut);
  ASSERT_TRUE(served.until([&] { return served.queue.pendingJobs() == 0; }));
}

// The selection owner checks each answer with a trap of its own inside the
// one that lasts its thread's life: each takes the errors of its own requests.
TEST(ErrorTrap, NestedTrapsTakeTheErrorsOfTheirOwnRequests) {
  PrivateXServer x;
  MURMELO_REQUIRE_X_SERVER(x);
  Requestor client;
  Display* d = client.display();
  const Window missing = client.window() + 1000;
  const Atom property = client.atom("MURMELO_TEST_ERROR");
  {
    x11::ErrorTrap outer(d);
    XDeleteProperty(d, missing, property);
    {
      x11::ErrorTrap inner(d);
      EXPECT_EQ(inner.sync(), 0);
    }
    EXPECT_EQ(outer.sync(), BadWindow);
  }
  {
    x11::ErrorTrap outer(d);
    {
      x11::ErrorTrap inner(d);
      XDeleteProperty(d, missing, property);
      EXPECT_EQ(inner.sync(), BadWindow);
    }
    EXPECT_EQ(outer.sync(), 0);
  }
}

// A claim decided before another client copied is refused by the X server,
// and the copy stays; so is one over an owner that is not there any more.
// A claim over an owner that took the selection in the same millisecond
// holds it and answers (the report of the owner it replaced is over).
TEST(SelectionServer, AClaimLeavesACopyMadeSinceItWasDecided) {
  PrivateXServer x;
  MURMELO_REQUIRE_X_SERVER(x);
  Served served;
  ASSERT_TRUE(served.server);
  Requestor copier, reader;
  const Atom clipboard = copier.atom("CLIPBOARD");
  const auto copy = [&] {
    XSetSelectionOwner(copier.display(), clipboard, copier.window(), CurrentTime);
    XSync(copier.display(), False);
  };
  const auto owner = [&] { return static_cast<std::uint32_t>(XGetSelectionOwner(copier.display(), clipboard)); };
  const auto set = [&](std::optional<Steady::time_point> decidedAt, std::optional<std::uint32_t> over) {
    std::optional<bool> held;
    served.server->set(
        Selection::clipboard, std::make_shared<const SelectionFormats>(SelectionFormats{"the person's clip", {}}),
        [&](bool h) { held = h; }, decidedAt, over);
    served.until([&] { return held.has_value(); });
    return held;
  };
  ASSERT_TRUE(served.set(Selection::clipboard, SelectionFormats{"the words", {}}));
  const auto decided = Steady::now();
  waitFor([] { return false; }, 100ms);
  copy();
  EXPECT_EQ(set(decided, std::nullopt), false);
  EXPECT_EQ(owner(), copier.window());
  EXPECT_EQ(set(Steady::now(), served.server->window()), false);
  EXPECT_EQ(owner(), copier.window());
  EXPECT_EQ(set(Steady::now(), copier.window()), true);
  EXPECT_EQ(owner(), served.server->window());
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    copy();
    ASSERT_EQ(set(std::nullopt, std::nullopt), true);
    ASSERT_EQ(owner(), served.server->window());
    EXPECT_EQ(reader.read("CLIPBOARD", "UTF8_STRING").bytes, "the person's clip");
  }
}

// The X server going away (a logout that takes it first) ends the server's
// thread and is reported; the process goes on (Xlib's own handling ends it
// with exit() from that thread), and the server goes without waiting.
TEST(SelectionServer, AnXServerThatGoesAwayEndsItsThreadAndNotTheProcess) {
  PrivateXServer x;
  MURMELO_REQUIRE_X_SERVER(x);
  Served served;
  ASSERT_TRUE(served.server);
  ASSERT_TRUE(served.set(Selection::clipboard, SelectionFormats{"the words", {}}));
  x.kill();
  EXPECT_TRUE(served.until([&] { return served.displayGone; }));
  // A claim asked for now finds no thread to answer it.
  served.server->set(Selection::primary, std::make_shared<const SelectionFormats>(SelectionFormats{"more", {}}));
  served.server.reset();
}
