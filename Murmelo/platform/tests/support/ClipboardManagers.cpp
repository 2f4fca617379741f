#include "ClipboardManagers.hpp"

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <thread>

// Last: Xlib's macros clash with other headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace murmelo::platform::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Clipman keeps its settings in xfconf (the desktop's own settings service),
// not in a file of its home.
constexpr const char* kClipmanSync = "/plugins/clipman/settings/add-primary-clipboard";

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Checks `done` every `interval` (each check may start a program), at most
// `timeout`.
bool pollFor(const std::function<bool()>& done, std::chrono::milliseconds interval, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  return waitFor(
      [&] {
        if (done()) return true;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            interval, std::max<std::chrono::steady_clock::duration>(deadline - std::chrono::steady_clock::now(), 0ms)));
        return false;
      },
      timeout);
}

// Another application's copy on a connection of its own: it answers the
// requests for its text, and counts them.
class ProbeCopy {
 public:
  ProbeCopy() : display_(XOpenDisplay(nullptr)) {
    if (!display_) return;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), -10, -10, 1, 1, 0, 0, 0);
    clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
    targets_ = XInternAtom(display_, "TARGETS", False);
    for (const char* name : {"UTF8_STRING", "TEXT", "text/plain;charset=utf-8", "text/plain"}) {
      texts_.push_back(XInternAtom(display_, name, False));
    }
    texts_.push_back(XA_STRING);
  }
  ~ProbeCopy() {
    if (display_) XCloseDisplay(display_);
  }
  ProbeCopy(const ProbeCopy&) = delete;
  ProbeCopy& operator=(const ProbeCopy&) = delete;

  void claim(const std::string& text) {
    if (!display_) return;
    text_ = text;
    XSetSelectionOwner(display_, clipboard_, window_, CurrentTime);
    XFlush(display_);
  }
  // Answers what was asked since; how many asked for the text so far.
  int textReads() {
    while (display_ && XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == SelectionRequest) answer(event.xselectionrequest);
    }
    return reads_;
  }

 private:
  void answer(const XSelectionRequestEvent& request) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = display_;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = None;
    const Atom property = request.property != None ? request.property : request.target;
    const bool text = std::find(texts_.begin(), texts_.end(), request.target) != texts_.end();
    if (request.target == targets_) {
      std::vector<Atom> offered = texts_;
      offered.insert(offered.begin(), targets_);
      XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(offered.data()), static_cast<int>(offered.size()));
      reply.property = property;
    } else if (text) {
      const Atom type = request.target == XA_STRING ? XA_STRING : XInternAtom(display_, "UTF8_STRING", False);
      XChangeProperty(display_, request.requestor, property, type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(text_.data()), static_cast<int>(text_.size()));
      reply.property = property;
      ++reads_;
    }
    XSendEvent(display_, request.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
    XFlush(display_);
  }

  Display* display_;
  Window window_ = None;
  Atom clipboard_ = None, targets_ = None;
  std::vector<Atom> texts_;
  std::string text_;
  int reads_ = 0;
};

struct Command {
  std::vector<std::string> argv;
  // The file its settings go into (in its home), and what they say.
  std::string settingsFile;
  std::string settings;
};

Command commandFor(ManagerKind kind, ManagerSetting setting) {
  const bool sync = setting == ManagerSetting::synchronising;
  const std::string on = sync ? "true" : "false";
  switch (kind) {
    case ManagerKind::copyq:
      // Its defaults: no file. Synchronising: each selection is copied to
      // the other (which needs the primary selection followed).
      return {{"copyq"},
              sync ? ".config/copyq/copyq.conf" : "",
              "[Options]\ncheck_selection=true\ncopy_clipboard=true\ncopy_selection=true\n"};
    case ManagerKind::parcellite:
      return {{"parcellite", "-n"},
              ".config/parcellite/parcelliterc",
              "[rc]\nuse_copy=true\nuse_primary=" + on + "\nsynchronize=" + on + "\n"};
    case ManagerKind::clipit:
      // Debian's `clipit` only says that it is deprecated; the manager is
      // clipit.real. Without a settings file its first start asks about
      // the history in a dialog that takes the focus.
      return {{"clipit.real", "-n"},
              ".config/clipit/clipitrc",
              "[rc]\nuse_copy=true\nuse_primary=" + on + "\nsynchronize=" + on + "\nsave_history=true\n"};
    case ManagerKind::diodon:
      return {{"diodon"},
              ".config/glib-2.0/settings/keyfile",
              "[net/launchpad/diodon/clipboard]\nuse-primary=" + on + "\nsynchronize-clipboards=" + on + "\n"};
    case ManagerKind::gpaste:
      // The daemon itself: its client would have the session bus start one
      // with the bus's environment, not this home.
      return {{"/usr/libexec/gpaste/gpaste-daemon"},
              ".config/glib-2.0/settings/keyfile",
              "[org/gnome/GPaste]\nsynchronize-clipboards=" + on + "\nprimary-to-history=" + on + "\n"};
    case ManagerKind::clipman: return {{"xfce4-clipman"}, "", ""};
  }
  return {};
}

}  // namespace

std::vector<ManagerKind> allClipboardManagers() {
  return {ManagerKind::copyq,  ManagerKind::parcellite, ManagerKind::clipit,
          ManagerKind::diodon, ManagerKind::gpaste,     ManagerKind::clipman};
}

std::string managerName(ManagerKind kind) {
  switch (kind) {
    case ManagerKind::copyq: return "copyq";
    case ManagerKind::parcellite: return "parcellite";
    case ManagerKind::clipit: return "clipit";
    case ManagerKind::diodon: return "diodon";
    case ManagerKind::gpaste: return "gpaste";
    case ManagerKind::clipman: return "clipman";
  }
  return "?";
}

std::string settingName(ManagerSetting setting) {
  return setting == ManagerSetting::defaults ? "defaults" : "synchronising";
}

RunningClipboardManager::RunningClipboardManager(ManagerKind kind, ManagerSetting setting)
    : kind_(kind), setting_(setting) {
  const Command command = commandFor(kind, setting);
  std::vector<std::string> needed{command.argv.front()};
  if (kind == ManagerKind::clipman) needed.insert(needed.end(), {"xfconf-query", "trayer"});
  if (auto missing = desktopMissing(needed)) {
    missing_ = managerName(kind) + ": " + *missing;
    return;
  }
  if (!command.settingsFile.empty()) {
    fs::create_directories((home_ / command.settingsFile).parent_path());
    std::ofstream(home_ / command.settingsFile) << command.settings;
  }
  if (kind == ManagerKind::clipman) {
    // Clipman ends a minute after its start when no tray has taken its icon.
    tray_ = std::make_unique<Child>(std::vector<std::string>{"trayer", "--edge", "top", "--align", "right",
                                                             "--widthtype", "pixel", "--width", "120"});
    // Reset by the destructor; a test that was killed leaves it for the next.
    run(setting == ManagerSetting::synchronising
            ? std::string("xfconf-query -c xfce4-panel -p ") + kClipmanSync + " -n -t bool -s true"
            : std::string("xfconf-query -c xfce4-panel -p ") + kClipmanSync + " -r 2>/dev/null; true");
  }
  std::vector<std::string> argv{"sh", "-c", "out=\"$1\"; shift; exec \"$@\" >\"$out\" 2>&1", "sh",
                                (home_ / "output.txt").string()};
  argv.insert(argv.end(), command.argv.begin(), command.argv.end());
  child_ = std::make_unique<Child>(argv, std::map<std::string, std::string>{
                                             {"HOME", home_.path().string()},
                                             {"XDG_CONFIG_HOME", (home_ / ".config").string()},
                                             {"XDG_DATA_HOME", (home_ / ".local/share").string()},
                                             {"XDG_CACHE_HOME", (home_ / ".cache").string()},
                                             {"GSETTINGS_BACKEND", "keyfile"},
                                         });
}

RunningClipboardManager::~RunningClipboardManager() {
  child_.reset();
  tray_.reset();
  if (kind_ == ManagerKind::clipman && !missing_) {
    run(std::string("xfconf-query -c xfce4-panel -p ") + kClipmanSync + " -r 2>/dev/null; true");
  }
}

bool RunningClipboardManager::ready() {
  if (!child_) return false;
  ProbeCopy probe;
  int round = 0;
  auto claimed = std::chrono::steady_clock::time_point{};
  // A manager that started watching after a claim misses it: claim anew
  // each second until it reads one.
  pollFor(
      [&] {
        if (!child_->running()) return true;
        if (std::chrono::steady_clock::now() - claimed > 1s) {
          probe.claim("is it on? " + std::to_string(++round));
          claimed = std::chrono::steady_clock::now();
        }
        return probe.textReads() > 0;
      },
      10ms, 60s);
  return child_->running() && probe.textReads() > 0;
}

bool RunningClipboardManager::running() const { return child_ && child_->running(); }

pid_t RunningClipboardManager::pid() const { return child_ ? child_->pid() : -1; }

std::string RunningClipboardManager::output() const {
  std::ifstream in(home_ / "output.txt");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::optional<std::string> RunningClipboardManager::newestItem() const {
  std::string command;
  if (kind_ == ManagerKind::copyq) {
    command = "HOME=" + quoted(home_.path().string()) + " XDG_CONFIG_HOME=" + quoted((home_ / ".config").string()) +
              " XDG_DATA_HOME=" + quoted((home_ / ".local/share").string()) +
              " XDG_CACHE_HOME=" + quoted((home_ / ".cache").string()) + " timeout 20 copyq read 0";
  } else if (kind_ == ManagerKind::gpaste) {
    command = "timeout 20 gpaste-client get --use-index 0";
  } else {
    return std::nullopt;
  }
  return run(command + " 2>/dev/null");
}

std::optional<std::string> RunningClipboardManager::clipboardAfterOwnerLeaves(const Selections& before) const {
  if (kind_ == ManagerKind::clipman && setting_ == ManagerSetting::synchronising) return before.primary;
  if (kind_ == ManagerKind::parcellite || kind_ == ManagerKind::clipit || kind_ == ManagerKind::diodon ||
      kind_ == ManagerKind::clipman) {
    return before.clipboard;
  }
  return std::nullopt;
}

Selections currentSelections() {
  // Bounded: an owner that never answers would hold xclip, and the test, for good.
  const auto read = [](const char* which) {
    return run(std::string("timeout 5 xclip -selection ") + which + " -o 2>/dev/null").value_or("<none>");
  };
  return {read("clipboard"), read("primary")};
}

bool waitForSettledSelections(std::chrono::milliseconds quiet, std::chrono::milliseconds timeout) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
  const auto owners = [&] {
    return std::make_pair(XGetSelectionOwner(display, clipboard), XGetSelectionOwner(display, XA_PRIMARY));
  };
  auto last = owners();
  auto since = std::chrono::steady_clock::now();
  const bool settled = pollFor(
      [&] {
        const auto now = owners();
        if (now != last) {
          last = now;
          since = std::chrono::steady_clock::now();
        }
        return std::chrono::steady_clock::now() - since >= quiet;
      },
      20ms, timeout);
  XCloseDisplay(display);
  return settled;
}

bool holdSelections(const std::string& clipboard, const std::string& primary) {
  // One after the other, as a person selects and then copies: a manager
  // that keeps the two the same copies each change over the other a while
  // later, and two changes at once leave them crossed.
  return run("printf %s " + quoted(primary) + " | xclip -selection primary -i >/dev/null 2>&1") &&
         waitForSettledSelections() &&
         run("printf %s " + quoted(clipboard) + " | xclip -selection clipboard -i >/dev/null 2>&1");
}

}  // namespace murmelo::platform::testing

namespace murmelo::platform::testing {

bool holdSelectionsAsBefore(const Selections& wanted) {
  return holdSelections(wanted.clipboard, wanted.primary) && waitForSettledSelections() &&
         currentSelections() == wanted;
}

}  // namespace murmelo::platform::testing
