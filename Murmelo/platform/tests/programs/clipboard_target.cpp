// murmelo-clipboard-target: a window that pastes on Control+V the way some
// applications do, for the paste tests: each option is one such way.
//   --report FILE          "ready" once the window has the focus, then "text: <all pasted so far>"
//                          after each paste, or "dropped" for a paste it dropped
//   --selection NAME       pastes CLIPBOARD (the default) or PRIMARY
//   --second-connection    reads on a second connection of its own, not on its window's
//   --refused-first MS     first asks for a format nobody offers, then MS ms after its refusal for the text
//   --twice MS             reads the text, MS ms later again, and drops the paste when the selection
//                          changed owner in between (XFixes) or the two differ
//   --stall MS             takes the keys in only MS ms later, answering nothing meanwhile
// It runs until it is ended.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ProgramOptions.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::optional<int> readArguments(int argc, char** argv, std::vector<murmelo::platform::testing::GivenOption>& given) {
  constexpr std::string_view kUsage =
      "usage: murmelo-clipboard-target --report FILE [OPTION...]\n"
      "  a window that pastes on Control+V; reports \"ready\", then \"text: <all pasted so far>\" or \"dropped\"\n"
      "  --report FILE         where the lines go\n"
      "  --selection NAME      pastes CLIPBOARD (the default) or PRIMARY\n"
      "  --second-connection   reads on a second connection of its own\n"
      "  --refused-first MS    first asks for a format nobody offers, then MS ms later for the text\n"
      "  --twice MS            reads the text twice MS ms apart, and drops the paste when the selection\n"
      "                        changed in between\n"
      "  --stall MS            takes the keys in only MS ms later\n";
  return murmelo::platform::testing::readOptions(argc, argv, "murmelo-clipboard-target", kUsage,
                                                 {{"--report", 1},
                                                  {"--selection", 1},
                                                  {"--second-connection", 0},
                                                  {"--refused-first", 1},
                                                  {"--twice", 1},
                                                  {"--stall", 1}},
                                                 given);
}

class Target {
 public:
  Target(Display* window, Display* reader, const std::string& report, const std::string& selection)
      : d_(window), r_(reader), report_(report) {
    selection_ = XInternAtom(r_, selection.c_str(), False);
    utf8_ = XInternAtom(r_, "UTF8_STRING", False);
    incr_ = XInternAtom(r_, "INCR", False);
    property_ = XInternAtom(r_, "MURMELO_TARGET_PASTE", False);
    int errorBase = 0, major = 0, minor = 0;
    if (XFixesQueryExtension(r_, &fixesEvent_, &errorBase) && XFixesQueryVersion(r_, &major, &minor)) {
      fixesEvent_ += XFixesSelectionNotify;
      XFixesSelectSelectionInput(r_, DefaultRootWindow(r_), selection_, XFixesSetSelectionOwnerNotifyMask);
    } else {
      fixesEvent_ = -1;
    }
  }

  void makeWindow() {
    window_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 100, 100, 420, 120, 0, 0, WhitePixel(d_, 0));
    XStoreName(d_, window_, "Murmelo clipboard target");
    XClassHint hint{const_cast<char*>("murmelo-clipboard-target"), const_cast<char*>("MurmeloClipboardTarget")};
    XSetClassHint(d_, window_, &hint);
    XWMHints hints{};
    hints.flags = InputHint;
    hints.input = True;
    XSetWMHints(d_, window_, &hints);
    const long pid = ::getpid();
    XChangeProperty(d_, window_, XInternAtom(d_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    XChangeProperty(d_, window_, XA_WM_CLIENT_MACHINE, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(host), static_cast<int>(std::string_view(host).size()));
    XSelectInput(d_, window_, KeyPressMask | FocusChangeMask | StructureNotifyMask);
    XMapRaised(d_, window_);
    // A window of its own on the reading connection, unless that is the window's.
    requestor_ = r_ == d_ ? window_ : XCreateSimpleWindow(r_, DefaultRootWindow(r_), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(
        r_, requestor_,
        r_ == d_ ? KeyPressMask | FocusChangeMask | StructureNotifyMask | PropertyChangeMask : PropertyChangeMask);
    XFlush(d_);
    XFlush(r_);
  }

  void say(const std::string& line) { std::ofstream(report_, std::ios::app) << line << "\n"; }

  // Counts the owner changes reported so far.
  void countChanges() {
    if (fixesEvent_ < 0) return;
    XEvent event;
    while (XCheckTypedEvent(r_, fixesEvent_, &event)) ++changes_;
  }

  // Waits up to `timeout` for an event on the reading connection that
  // `match` takes; other events stay queued.
  template <typename Match>
  std::optional<XEvent> await(Match match, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      countChanges();
      XEvent event;
      if (XCheckIfEvent(
              r_, &event,
              [](Display*, XEvent* e, XPointer arg) -> Bool {
                return (*reinterpret_cast<Match*>(arg))(*e) ? True : False;
              },
              reinterpret_cast<XPointer>(&match))) {
        return event;
      }
      const auto now = Clock::now();
      if (now >= deadline) return std::nullopt;
      pollfd fd{ConnectionNumber(r_), POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count()));
      XEventsQueued(r_, QueuedAfterReading);
    }
  }

  // The selection's `target`, read as toolkits read it (in pieces when it comes so); none when refused.
  std::optional<std::string> read(Atom target) {
    XDeleteProperty(r_, requestor_, property_);
    XConvertSelection(r_, selection_, target, property_, requestor_, CurrentTime);
    XFlush(r_);
    const auto notify = await(
        [&](const XEvent& e) {
          return e.type == SelectionNotify && e.xselection.requestor == requestor_ && e.xselection.target == target;
        },
        60s);
    if (!notify || notify->xselection.property == None) return std::nullopt;
    auto [type, bytes] = take();
    if (type != incr_) return bytes;
    std::string whole;
    for (;;) {
      const auto piece = await(
          [&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == requestor_ && e.xproperty.atom == property_ &&
                   e.xproperty.state == PropertyNewValue;
          },
          60s);
      if (!piece) return std::nullopt;
      auto [pieceType, pieceBytes] = take();
      if (pieceBytes.empty()) return whole;
      whole += pieceBytes;
    }
  }

  void paste(int refusedFirst, int twice, int stall) {
    if (stall > 0) std::this_thread::sleep_for(std::chrono::milliseconds(stall));
    if (refusedFirst >= 0) {
      read(XInternAtom(r_, "application/x-murmelo-rich-text", False));
      std::this_thread::sleep_for(std::chrono::milliseconds(refusedFirst));
    }
    countChanges();
    const long before = changes_;
    const std::optional<std::string> first = read(utf8_);
    if (twice >= 0) {
      await([](const XEvent&) { return false; }, std::chrono::milliseconds(twice));
      const std::optional<std::string> second = read(utf8_);
      countChanges();
      if (changes_ != before || second != first) {
        say("dropped");
        return;
      }
    }
    if (!first) return;
    pasted_ += *first;
    say("text: " + pasted_);
  }

  void run(int refusedFirst, int twice, int stall) {
    bool ready = false;
    for (;;) {
      XEvent event;
      XNextEvent(d_, &event);
      if (event.type == FocusIn && !ready) {
        ready = true;
        say("ready");
      } else if (event.type == KeyPress) {
        const KeySym key = XLookupKeysym(&event.xkey, 0);
        if (key == XK_v && (event.xkey.state & ControlMask)) paste(refusedFirst, twice, stall);
      }
    }
  }

 private:
  std::pair<Atom, std::string> take() {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::pair<Atom, std::string> out;
    if (XGetWindowProperty(r_, requestor_, property_, 0, 1L << 26, True, AnyPropertyType, &type, &format, &count,
                           &after, &data) == Success) {
      out.first = type;
      if (data && format == 8) out.second.assign(reinterpret_cast<const char*>(data), count);
    }
    if (data) XFree(data);
    XFlush(r_);
    return out;
  }

  Display* d_;
  Display* r_;
  std::string report_;
  Window window_ = 0, requestor_ = 0;
  Atom selection_ = 0, utf8_ = 0, incr_ = 0, property_ = 0;
  int fixesEvent_ = -1;
  long changes_ = 0;
  std::string pasted_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<murmelo::platform::testing::GivenOption> given;
  if (const auto status = readArguments(argc, argv, given)) return *status;
  std::string report, selection = "CLIPBOARD";
  bool second = false;
  int refusedFirst = -1, twice = -1, stall = 0;
  for (const auto& [name, values] : given) {
    const std::string value = values.empty() ? std::string() : std::string(values[0]);
    if (name == "--report") report = value;
    if (name == "--selection") selection = value;
    if (name == "--second-connection") second = true;
    if (name == "--refused-first") refusedFirst = std::atoi(value.c_str());
    if (name == "--twice") twice = std::atoi(value.c_str());
    if (name == "--stall") stall = std::atoi(value.c_str());
  }
  if (report.empty()) {
    std::fprintf(stderr, "murmelo-clipboard-target: --report FILE is needed\n");
    return 2;
  }
  Display* window = XOpenDisplay(nullptr);
  Display* reader = second ? XOpenDisplay(nullptr) : window;
  if (!window || !reader) {
    std::fprintf(stderr, "murmelo-clipboard-target: no display\n");
    return 1;
  }
  Target target(window, reader, report, selection);
  target.makeWindow();
  target.run(refusedFirst, twice, stall);
}
