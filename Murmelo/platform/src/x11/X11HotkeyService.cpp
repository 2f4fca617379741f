/*
 * Grabs Alt+Space over an X connection of its own and calls the toggle handler when the filter
 * says so. start takes the grabs and starts a reader thread, which turns X key events into
 * KeyEvents and posts them to the main queue; handle runs from there and feeds the filter. Callers
 * of whenReleased wait until the chord is let go and the focus has had time to settle. After start
 * only the reader touches the display, until the destructor has joined it.
 */
#include "murmelo/platform/x11/X11HotkeyService.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "unilog/Log.hpp"
#include "x11/XDisplay.hpp"

namespace murmelo::platform {

namespace {

const unilog::Logger& logger() {
  static const unilog::Logger log("com.kelvra.murmelo", "hotkey");
  return log;
}

// The modifier bit whose keys include one of `symbols`, or `fallback`.
unsigned int modifierMask(Display* display, std::initializer_list<KeySym> symbols, unsigned int fallback) {
  XModifierKeymap* map = XGetModifierMapping(display);
  if (!map) return fallback;
  // Each modifier has a row of max_keypermod key codes, with 0 in unused slots. Alt found in row 3
  // gives 1 << 3 = 8, which is Mod1Mask.
  unsigned int found = 0;
  for (int modifier = 0; modifier < 8 && !found; ++modifier) {
    for (int k = 0; k < map->max_keypermod; ++k) {
      const KeyCode code = map->modifiermap[modifier * map->max_keypermod + k];
      if (code == 0) continue;
      for (const KeySym symbol : symbols) {
        if (XkbKeycodeToKeysym(display, code, 0, 0) == symbol) found = 1u << modifier;
      }
    }
  }
  XFreeModifiermap(map);
  return found ? found : fallback;
}

}  // namespace

struct X11HotkeyService::Connection {
  x11::DisplayPtr display;
  KeyCode space = 0;
  unsigned int alt = Mod1Mask;
  unsigned int super = Mod4Mask;
  unsigned int numLock = Mod2Mask;
  std::vector<unsigned int> combinations;  // Alt with each set of the other modifiers
  int wake = -1;                           // an eventfd that ends the reader

  ~Connection() {
    if (wake >= 0) ::close(wake);
  }

  // Ungrabbing a combination this client does not hold does nothing, so this also serves a start
  // that got only some of them.
  void ungrab() {
    Window root = DefaultRootWindow(display.get());
    for (const unsigned int mods : combinations) XUngrabKey(display.get(), space, mods, root);
    XSync(display.get(), False);
  }

  std::uint32_t modifiers(unsigned int state) const {
    using namespace key_modifiers;
    std::uint32_t m = 0;
    if (state & alt) m |= kAlt;
    if (state & ShiftMask) m |= kShift;
    if (state & ControlMask) m |= kControl;
    if (state & super) m |= kSuper;
    if (state & LockMask) m |= kCapsLock;
    if (state & numLock) m |= kNumLock;
    return m;
  }
};

// Posted jobs hold a weak pointer to self_, so those that run after the destructor do not touch
// the object. This needs the destructor on the thread that runs the queue.
X11HotkeyService::X11HotkeyService(MainQueue& mainQueue, const Clock& clock)
    : mainQueue_(mainQueue), clock_(clock), self_(std::make_shared<X11HotkeyService*>(this)) {}

X11HotkeyService::~X11HotkeyService() {
  self_.reset();
  if (reader_.joinable()) {
    // The reader sleeps in poll without a timeout, and join could wait for ever without this
    // write; an eventfd takes an eight-byte integer.
    const std::uint64_t one = 1;
    (void)!::write(connection_->wake, &one, sizeof one);
    reader_.join();
  }
  if (connection_ && installed_) connection_->ungrab();
}

void X11HotkeyService::setToggleHandler(std::function<void()> onToggle) {
  std::lock_guard lock(handlerMutex_);
  onToggle_ = std::move(onToggle);
}

// A start tried again and again logs a lasting failure once; success clears lastFailure_, so the
// same reason can be logged anew.
void X11HotkeyService::noteFailure(const std::string& reason) {
  if (reason == lastFailure_) return;
  lastFailure_ = reason;
  logger().error(reason);
}

bool X11HotkeyService::start() {
  if (installed_) return true;
  auto connection = std::make_unique<Connection>();
  connection->display = x11::openDisplay();
  Display* display = connection->display.get();
  if (!display) {
    noteFailure("no X display: the hot key Alt+Space waits for one");
    return false;
  }
  connection->space = XKeysymToKeycode(display, XK_space);
  connection->alt = modifierMask(display, {XK_Alt_L, XK_Alt_R}, Mod1Mask);
  connection->super = modifierMask(display, {XK_Super_L, XK_Super_R}, Mod4Mask);
  connection->numLock = modifierMask(display, {XK_Num_Lock}, Mod2Mask);
  std::vector<unsigned int> others;
  for (const unsigned int mask : {static_cast<unsigned int>(ShiftMask), static_cast<unsigned int>(ControlMask),
                                  connection->super, static_cast<unsigned int>(LockMask), connection->numLock,
                                  static_cast<unsigned int>(Mod3Mask), static_cast<unsigned int>(Mod5Mask)}) {
    // A grab matches the modifier state exactly, so Caps Lock or Num Lock alone would defeat a
    // grab of plain Alt+Space. A mask taken twice would only double the grabs: seven different
    // ones already make 2^7 = 128 combinations.
    if (mask != connection->alt && std::find(others.begin(), others.end(), mask) == others.end()) {
      others.push_back(mask);
    }
  }
  for (unsigned int set = 0; set < (1u << others.size()); ++set) {
    unsigned int mods = connection->alt;
    for (std::size_t bit = 0; bit < others.size(); ++bit) {
      // With Shift, Control and Super first in others, set 5 (binary 101) adds Shift and Super to
      // Alt.
      if (set & (1u << bit)) mods |= others[bit];
    }
    connection->combinations.push_back(mods);
  }

  const Window root = DefaultRootWindow(display);
  int refused = 0;
  {
    // The server reports a refused grab as an error that arrives later, so only the round trip in
    // sync shows it; outside a trap Xlib's default handler would end the process.
    x11::ErrorTrap trap(display);
    for (const unsigned int mods : connection->combinations) {
      XGrabKey(display, connection->space, mods, root, False, GrabModeAsync, GrabModeAsync);
    }
    refused = trap.sync();
  }
  if (refused != 0) {
    // Another client holds the chord: drop what was taken, try again later.
    x11::ErrorTrap trap(display);
    connection->ungrab();
    noteFailure("the hot key Alt+Space is held by another program; trying again");
    return false;
  }
  Bool supported = False;
  // Otherwise the server sends a release and a press for each repeat of a held key, which looks
  // like the chord being let go.
  XkbSetDetectableAutoRepeat(display, True, &supported);
  if (!supported) logger().notice("detectable auto-repeat is not supported: a held hot key may toggle again");
  XFlush(display);

  connection->wake = ::eventfd(0, EFD_CLOEXEC);
  connection_ = std::move(connection);
  installed_ = true;
  lastFailure_.clear();
  logger().info("hot key Alt+Space installed");
  reader_ = std::thread([this] { readEvents(); });
  return true;
}

void X11HotkeyService::readEvents() {
  Display* display = connection_->display.get();
  pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {connection_->wake, POLLIN, 0}};
  for (;;) {
    // Events Xlib has already read into its own queue no longer make the socket readable, so the
    // queue must be empty before poll sleeps.
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type != KeyPress && event.type != KeyRelease) continue;
      KeyEvent key;
      key.type = event.type == KeyPress ? KeyEvent::Type::keyDown : KeyEvent::Type::keyUp;
      key.isSpace = event.xkey.keycode == connection_->space;
      key.modifiers = connection_->modifiers(event.xkey.state);
      key.uptime = clock_.uptime();
      mainQueue_.post([weak = std::weak_ptr<X11HotkeyService*>(self_), key] {
        if (auto self = weak.lock()) (*self)->handle(key);
      });
    }
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents & POLLIN) return;
    if (fds[0].revents & (POLLERR | POLLHUP)) {
      logger().error("the X connection of the hot key was lost");
      return;
    }
  }
}

// Does not call released in place, even when the chord is up. filter_ and waitingForRelease_ have
// no lock, so this belongs on the thread that runs handle.
void X11HotkeyService::whenReleased(std::function<void()> released) {
  if (filter_.state().chordHeld) {
    waitingForRelease_.push_back(std::move(released));
    return;
  }
  postSettled(std::move(released));
}

void X11HotkeyService::postSettled(std::function<void()> released) {
  // Pressed again meanwhile: the wait goes on until that press is let go.
  MainQueue::Job job = [weak = std::weak_ptr<X11HotkeyService*>(self_), released = std::move(released)] {
    if (auto self = weak.lock(); self && (*self)->filter_.state().chordHeld) {
      (*self)->waitingForRelease_.push_back(released);
      return;
    }
    // Also reached when the service is gone, so a job already posted still serves its caller.
    released();
  };
  // If the settle time were 0.2 s, a release at 10.0 and a clock at 10.05 would leave 0.15 s.
  const double left = releasedAt_ + std::chrono::duration<double>(kHotkeyFocusSettle).count() - clock_.uptime();
  if (left <= 0) {
    mainQueue_.post(std::move(job));
  } else {
    mainQueue_.postAfter(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(left)),
                         std::move(job));
  }
}

void X11HotkeyService::handle(const KeyEvent& event) {
  const bool held = filter_.state().chordHeld;
  const HotkeyDecision decision = filter_.handle(event);
  if (held && !filter_.state().chordHeld) {
    // The grab ends with the release of the key that started it; the window
    // in front gets its focus back now.
    releasedAt_ = event.uptime;
    for (auto& released : std::exchange(waitingForRelease_, {})) postSettled(std::move(released));
  }
  if (!decision.toggle) return;
  std::function<void()> onToggle;
  {
    std::lock_guard lock(handlerMutex_);
    // Copied under the lock but called outside it, so the handler may itself call
    // setToggleHandler.
    onToggle = onToggle_;
  }
  if (onToggle) onToggle();
}

}  // namespace murmelo::platform
