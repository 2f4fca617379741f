#include "support/AppHome.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "AsrFixture.hpp"

// Last: Xlib's macros clash with other headers.
#include <X11/Xlib.h>

namespace murmelo::ui::uitest {

namespace fs = std::filesystem;
using platform::testing::programPath;
using platform::testing::run;

std::string trimmed(std::optional<std::string> text) {
  std::string value = text.value_or("");
  while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
  return value;
}

AppHome::AppHome() {
  vocalith::asrfixture::writeModelSet(models());
  fs::create_directories(folder_ / "config");
}

fs::path AppHome::models() const { return folder_ / "models" / "parakeet-tdt-0.6b-v3"; }

std::map<std::string, std::string> AppHome::environment() const {
  return {{"XDG_CONFIG_HOME", (folder_ / "config").string()},
          {"XDG_STATE_HOME", (folder_ / "state").string()},
          {"XDG_DATA_HOME", (folder_ / "data").string()},
          {"XDG_CACHE_HOME", (folder_ / "cache").string()},
          {"REGISTRY_URL", "http://127.0.0.1:1"}};
}

std::optional<std::string> AppHome::defaults(const std::string& arguments) const {
  return run("XDG_CONFIG_HOME='" + (folder_ / "config").string() + "' '" + programPath("murmelo-defaults") + "' " +
             arguments);
}

std::string AppHome::log() const {
  std::string all;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder_ / "state" / "murmelo" / "log", ec)) {
    std::ifstream in(entry.path());
    all += std::string(std::istreambuf_iterator<char>(in), {});
  }
  return all;
}

bool AppHome::waitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
  return platform::testing::waitFor([&] { return log().find(text) != std::string::npos; }, timeout);
}

int AppHome::countInLog(const std::string& text) const {
  const std::string all = log();
  int count = 0;
  for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++count;
  return count;
}

void AppHome::writeSpeech() const {
  const vocalith::asrfixture::Utterance speech = vocalith::asrfixture::speak({{9}, {10}, {11}});
  ASSERT_EQ(speech.text, "hello world.");
  vocalith::asrfixture::writeWav(folder_ / "speech.wav", speech.samples);
}

void AppHome::dictate() const {
  // A start before this one logged its recordings too.
  const int recordings = countInLog("status Recording...");
  ASSERT_TRUE(run("xdotool key alt+space"));
  ASSERT_TRUE(platform::testing::waitFor([&] { return countInLog("status Recording...") > recordings; })) << log();
  platform::testing::Child player(platform::testing::playCommand(folder_ / "speech.wav", "murmelo_mic_sink"));
  ASSERT_EQ(player.wait(std::chrono::seconds(20)), 0);
  ASSERT_TRUE(run("xdotool key alt+space"));
}

std::string selectionText(const char* which) {
  // Bounded: an owner that never answers would hold xclip, and the test, for good.
  return run(std::string("timeout 5 xclip -selection ") + which + " -o 2>/dev/null").value_or("<none>");
}

std::optional<std::pair<int, int>> trayIconCentre() {
  // Murmelo's 22-pixel window inside the tray. The app's windows of the same
  // class right below the root (the "Revising…" panel) are not it.
  std::istringstream tree(run("xwininfo -root -tree").value_or(""));
  for (std::string line; std::getline(tree, line);) {
    if (line.find("(\"murmelo\" \"Murmelo\")") == std::string::npos || line.starts_with("     0x")) continue;
    int w = 0, h = 0, x = 0, y = 0;
    const auto geometry = line.find_last_of(')');
    if (std::sscanf(line.c_str() + geometry + 1, " %dx%d+%*d+%*d +%d+%d", &w, &h, &x, &y) == 4 && w > 4) {
      return std::make_pair(x + w / 2, y + h / 2);
    }
  }
  return std::nullopt;
}

namespace {

int ignoreXError(Display*, XErrorEvent*) { return 0; }

// Whether a client took the keyboard since the watch began. A grab sends
// focus events of mode NotifyGrab to the window that had the focus and its
// ancestors below the root (its frame), or to the root where none had it.
// The focus may move before the grab (a window just activated takes it
// late), so every top-level window is watched, and each one made later.
// (A menu grabs the keyboard and leaves the focus where it was; taking the
// grab to check would steal it from the menu.)
class KeyboardGrabWatch {
 public:
  KeyboardGrabWatch() : display_(XOpenDisplay(nullptr)) {
    if (!display_) return;
    // A window may go meanwhile.
    const auto previous = XSetErrorHandler(ignoreXError);
    const Window root = DefaultRootWindow(display_);
    XSelectInput(display_, root, FocusChangeMask | SubstructureNotifyMask);
    Window parent = None, unused = None;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display_, root, &unused, &parent, &children, &count)) {
      for (unsigned i = 0; i < count; ++i) XSelectInput(display_, children[i], FocusChangeMask);
      XFree(children);
    }
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display_, &focus, &revert);
    if (focus != None && focus != PointerRoot) XSelectInput(display_, focus, FocusChangeMask);
    XSync(display_, False);
    XSetErrorHandler(previous);
  }
  ~KeyboardGrabWatch() {
    if (display_) XCloseDisplay(display_);
  }
  KeyboardGrabWatch(const KeyboardGrabWatch&) = delete;
  KeyboardGrabWatch& operator=(const KeyboardGrabWatch&) = delete;

  bool grabbed() {
    if (!display_) return false;
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == CreateNotify) {
        const auto previous = XSetErrorHandler(ignoreXError);
        XSelectInput(display_, event.xcreatewindow.window, FocusChangeMask);
        XSync(display_, False);
        XSetErrorHandler(previous);
        continue;
      }
      if (event.type != FocusIn && event.type != FocusOut) continue;
      if (event.xfocus.mode == NotifyGrab) grabbed_ = true;
      if (event.xfocus.mode == NotifyUngrab) grabbed_ = false;
    }
    return grabbed_;
  }

 private:
  Display* display_;
  bool grabbed_ = false;
};

}  // namespace

void openTrayMenu() {
  std::optional<std::pair<int, int>> icon;
  ASSERT_TRUE(platform::testing::waitFor([&] { return (icon = trayIconCentre()).has_value(); }));
  // The menu is open once it holds the keyboard; keys pressed before go to
  // another window. (Its window is no sign: a menu closed just before may
  // still be up, and the next one shows in the same window.)
  // A click soon after the last one on the icon is a double click, which
  // opens no menu: a person opening it again is slower than Qt's 400 ms.
  static std::chrono::steady_clock::time_point lastClick;
  std::this_thread::sleep_until(lastClick + std::chrono::seconds(1));
  KeyboardGrabWatch keyboard;
  ASSERT_TRUE(
      run("xdotool mousemove " + std::to_string(icon->first) + " " + std::to_string(icon->second) + " click 1"));
  lastClick = std::chrono::steady_clock::now();
  ASSERT_TRUE(platform::testing::waitFor([&] { return keyboard.grabbed(); })) << "the menu never took the keyboard";
}

std::unique_ptr<platform::testing::Child> startTrayer() {
  return std::make_unique<platform::testing::Child>(
      std::vector<std::string>{"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120",
                               "--heighttype", "pixel", "--height", "32", "--SetDockType", "true"});
}

std::string windowNamed(const std::string& title) {
  return trimmed(run("xdotool search --name '^" + title + "$' 2>/dev/null | head -n 1"));
}

std::string activeWindow() { return trimmed(run("xdotool getactivewindow")); }

bool selectionOwned(const char* name) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  const bool owned = XGetSelectionOwner(display, XInternAtom(display, name, False)) != None;
  XCloseDisplay(display);
  return owned;
}

}  // namespace murmelo::ui::uitest
