// murmelo-clipboard-manager: a clipboard manager of the freedesktop protocol,
// for the tests of the clipboard at the app's end. It owns CLIPBOARD_MANAGER;
// asked to save the clipboard (ConvertSelection to SAVE_TARGETS, with the
// targets to keep listed in the property, or none: all the owner offers), it
// reads each from the clipboard's owner (also in pieces, INCR) and says it
// is done; once that owner is gone, it holds the clipboard itself with what
// it kept.
//   --ready FILE  created once it owns CLIPBOARD_MANAGER
//   --log FILE    one line for each thing it does ("saved 3 targets",
//                 "holds the clipboard")
//   --silent      takes the requests to save and never answers them
//   --refuse      answers every request to save with a refusal
//   --slow MS     reads each piece of data sent in pieces MS ms late
// It runs until it is ended.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ProgramOptions.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Kept {
  Atom type;
  int format;
  std::string bytes;
};

// The options it takes, checked before the display is opened
// (ProgramOptions.hpp). None: go on, with the options given in `given`; else
// the status to end with.
std::optional<int> readArguments(int argc, char** argv, std::vector<murmelo::platform::testing::GivenOption>& given) {
  constexpr std::string_view kUsage =
      "usage: murmelo-clipboard-manager [OPTION...]\n"
      "  keeps the clipboard of a client that asks before it ends, until it is ended\n"
      "  --ready FILE  created once it owns CLIPBOARD_MANAGER\n"
      "  --log FILE    one line for each thing it does\n"
      "  --silent      never answers a request to save\n"
      "  --refuse      refuses every request to save\n"
      "  --slow MS     reads each piece of data sent in pieces MS ms late\n";
  return murmelo::platform::testing::readOptions(
      argc, argv, "murmelo-clipboard-manager", kUsage,
      {{"--ready", 1}, {"--log", 1}, {"--silent", 0}, {"--refuse", 0}, {"--slow", 1}}, given);
}

class Manager {
 public:
  Manager(Display* d, const char* log, int slow) : d_(d), log_(log), slow_(slow) {
    window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(d, window_, PropertyChangeMask);
    clipboard_ = atom("CLIPBOARD");
    manager_ = atom("CLIPBOARD_MANAGER");
    saveTargets_ = atom("SAVE_TARGETS");
    targets_ = atom("TARGETS");
    incr_ = atom("INCR");
    property_ = atom("MURMELO_MANAGER_READ");
  }

  bool own() {
    XSetSelectionOwner(d_, manager_, window_, CurrentTime);
    XSync(d_, False);
    return XGetSelectionOwner(d_, manager_) == window_;
  }

  void run(bool silent, bool refuse) {
    for (;;) {
      if (XPending(d_) == 0) {
        // The owner went without a successor: the kept clipboard comes back.
        if (!kept_.empty() && !holding_ && XGetSelectionOwner(d_, clipboard_) == None) {
          XSetSelectionOwner(d_, clipboard_, window_, CurrentTime);
          holding_ = XGetSelectionOwner(d_, clipboard_) == window_;
          if (holding_) say("holds the clipboard");
        }
        pollfd fd{ConnectionNumber(d_), POLLIN, 0};
        ::poll(&fd, 1, 20);
        continue;
      }
      XEvent event;
      XNextEvent(d_, &event);
      if (event.type == SelectionClear && event.xselectionclear.selection == clipboard_) {
        kept_.clear();
        holding_ = false;
      } else if (event.type == SelectionRequest) {
        const XSelectionRequestEvent& request = event.xselectionrequest;
        if (request.selection == manager_ && request.target == saveTargets_) {
          say("asked to save");
          if (silent) continue;
          bool saved = false;
          if (!refuse) saved = save(request);
          answer(request, saved ? (request.property != None ? request.property : request.target) : None);
        } else if (request.selection == clipboard_) {
          serve(request);
        } else {
          answer(request, None);
        }
      }
    }
  }

 private:
  Atom atom(const char* name) { return XInternAtom(d_, name, False); }

  void say(const std::string& line) {
    if (!log_) return;
    std::ofstream(log_, std::ios::app) << line << "\n";
  }

  void answer(const XSelectionRequestEvent& request, Atom property) {
    XSelectionEvent notify{};
    notify.type = SelectionNotify;
    notify.requestor = request.requestor;
    notify.selection = request.selection;
    notify.target = request.target;
    notify.time = request.time;
    notify.property = property;
    XSendEvent(d_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&notify));
    XFlush(d_);
  }

  // The first event to this window that `match` takes, within a few
  // seconds; events of other kinds that come meanwhile wait in the queue's
  // order.
  template <typename Match>
  std::optional<XEvent> await(Match match) {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    std::vector<XEvent> others;
    std::optional<XEvent> found;
    while (!found && Clock::now() < deadline) {
      if (XPending(d_) == 0) {
        pollfd fd{ConnectionNumber(d_), POLLIN, 0};
        ::poll(&fd, 1, 50);
        continue;
      }
      XEvent event;
      XNextEvent(d_, &event);
      if (match(event)) {
        found = event;
      } else if (event.type != PropertyNotify || event.xproperty.window != window_) {
        others.push_back(event);
      }
    }
    for (auto it = others.rbegin(); it != others.rend(); ++it) XPutBackEvent(d_, &*it);
    return found;
  }
  std::optional<XSelectionEvent> awaitNotify() {
    const auto event =
        await([&](const XEvent& e) { return e.type == SelectionNotify && e.xselection.requestor == window_; });
    if (!event) return std::nullopt;
    return event->xselection;
  }

  // The property's value, deleted (which asks an owner sending in pieces for the next).
  std::optional<Kept> take() {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<Kept> kept;
    if (XGetWindowProperty(d_, window_, property_, 0, 1 << 26, True, AnyPropertyType, &type, &format, &count, &after,
                           &data) == Success &&
        type != None) {
      const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
      kept = Kept{type, format, std::string(reinterpret_cast<const char*>(data), count * unit)};
    }
    if (data) XFree(data);
    XFlush(d_);
    return kept;
  }

  // Reads `target` of the clipboard from its owner; none when it gives nothing.
  std::optional<Kept> read(Atom target) {
    XDeleteProperty(d_, window_, property_);
    XConvertSelection(d_, clipboard_, target, property_, window_, CurrentTime);
    XFlush(d_);
    const auto notify = awaitNotify();
    if (!notify || notify->property == None) return std::nullopt;
    std::optional<Kept> kept = take();
    if (!kept || kept->type != incr_) return kept;
    // In pieces: each once the last was deleted, an empty one ends it.
    Kept whole{None, 8, {}};
    for (;;) {
      if (!await([&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == window_ && e.xproperty.atom == property_ &&
                   e.xproperty.state == PropertyNewValue;
          })) {
        return std::nullopt;
      }
      if (slow_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(slow_));
      std::optional<Kept> piece = take();
      if (!piece) return std::nullopt;
      if (piece->bytes.empty()) return whole;
      whole.type = piece->type;
      whole.format = piece->format;
      whole.bytes += piece->bytes;
    }
  }

  bool save(const XSelectionRequestEvent& request) {
    std::vector<Atom> wanted;
    if (request.property != None) {
      Atom type = None;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(d_, request.requestor, request.property, 0, 1 << 16, False, XA_ATOM, &type, &format,
                             &count, &after, &data) == Success &&
          data && format == 32) {
        const auto* atoms = reinterpret_cast<const Atom*>(data);
        wanted.assign(atoms, atoms + count);
      }
      if (data) XFree(data);
    }
    if (wanted.empty()) {
      if (const auto offered = read(targets_); offered && offered->format == 32) {
        const auto* atoms = reinterpret_cast<const Atom*>(offered->bytes.data());
        wanted.assign(atoms, atoms + offered->bytes.size() / sizeof(Atom));
      }
      std::erase(wanted, targets_);
    }
    std::map<Atom, Kept> kept;
    for (const Atom target : wanted) {
      if (auto value = read(target)) kept[target] = std::move(*value);
    }
    say("saved " + std::to_string(kept.size()) + " targets");
    kept_ = std::move(kept);
    return !kept_.empty();
  }

  void serve(const XSelectionRequestEvent& request) {
    const Atom property = request.property != None ? request.property : request.target;
    if (request.target == targets_) {
      std::vector<Atom> list{targets_};
      for (const auto& [target, kept] : kept_) list.push_back(target);
      XChangeProperty(d_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
      answer(request, property);
      return;
    }
    const auto found = kept_.find(request.target);
    // What is larger than one request takes pieces, which it does not send.
    if (found == kept_.end() || found->second.bytes.size() + 64 > static_cast<std::size_t>(XMaxRequestSize(d_)) * 4) {
      answer(request, None);
      return;
    }
    const Kept& kept = found->second;
    const std::size_t unit = kept.format == 32 ? sizeof(long) : static_cast<std::size_t>(kept.format / 8);
    XChangeProperty(d_, request.requestor, property, kept.type, kept.format, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(kept.bytes.data()),
                    static_cast<int>(kept.bytes.size() / unit));
    answer(request, property);
  }

  Display* d_;
  const char* log_;
  int slow_ = 0;
  Window window_ = 0;
  Atom clipboard_ = 0, manager_ = 0, saveTargets_ = 0, targets_ = 0, incr_ = 0, property_ = 0;
  bool holding_ = false;
  std::map<Atom, Kept> kept_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<murmelo::platform::testing::GivenOption> given;
  if (const auto status = readArguments(argc, argv, given)) return *status;
  std::string ready, log;
  bool silent = false, refuse = false;
  int slow = 0;
  for (const auto& [name, values] : given) {
    if (name == "--ready") {
      ready = std::string(values[0]);
    } else if (name == "--log") {
      log = std::string(values[0]);
    } else if (name == "--silent") {
      silent = true;
    } else if (name == "--refuse") {
      refuse = true;
    } else if (name == "--slow") {
      slow = std::atoi(std::string(values[0]).c_str());
    }
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "murmelo-clipboard-manager: no display\n");
    return 1;
  }
  Manager manager(d, log.empty() ? nullptr : log.c_str(), slow);
  if (!manager.own()) {
    std::fprintf(stderr, "murmelo-clipboard-manager: could not own CLIPBOARD_MANAGER (or no XFIXES)\n");
    return 1;
  }
  if (!ready.empty()) std::ofstream(ready) << "ready\n";
  manager.run(silent, refuse);
}
