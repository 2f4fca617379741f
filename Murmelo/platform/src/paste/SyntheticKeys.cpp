/*
 * Sends fake key events to the X server through the XTEST extension, over a connection opened at
 * the first press and then kept for the object's life. A press turns key symbols into the server's
 * keycodes, queues down and up events, and syncs so that the server has handled them before the
 * call returns. Without a connection or a keycode for the key, the press reports false.
 */
#include "paste/SyntheticKeys.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cctype>
#include <string>
#include <vector>

#include "x11/XDisplay.hpp"

namespace murmelo::platform {

struct SyntheticKeys::Connection {
  x11::DisplayPtr display;
};

SyntheticKeys::SyntheticKeys() = default;

SyntheticKeys::~SyntheticKeys() { delete connection_; }

// Stores the connection only once XTEST has answered, so a failed attempt leaves connection_ null
// and the next press tries again.
SyntheticKeys::Connection* SyntheticKeys::connection() {
  if (!connection_) {
    auto display = x11::openDisplay();
    if (!display) return nullptr;
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display.get(), &event, &error, &major, &minor)) return nullptr;
    connection_ = new Connection{std::move(display)};
  }
  return connection_;
}

bool SyntheticKeys::pressChord(const KeyChord& chord) {
  Connection* c = connection();
  if (!c) return false;
  Display* display = c->display.get();
  // Modifiers the user still holds (Alt of the hot key, say) would change the chord.
  char keys[32] = {};
  XQueryKeymap(display, keys);
  if (XModifierKeymap* map = XGetModifierMapping(display)) {
    // Each of the eight modifiers has max_keypermod slots, with 0 in an unused one. The key map
    // holds one bit per keycode: keycode 50 is bit 2 of keys[6].
    for (int i = 0; i < 8 * map->max_keypermod; ++i) {
      const KeyCode code = map->modifiermap[i];
      if (code != 0 && (keys[code / 8] & (1 << (code % 8)))) XTestFakeKeyEvent(display, code, False, CurrentTime);
    }
    XFreeModifiermap(map);
  }
  std::vector<KeyCode> held;
  if (chord.control) held.push_back(XKeysymToKeycode(display, XK_Control_L));
  if (chord.shift) held.push_back(XKeysymToKeycode(display, XK_Shift_L));
  if (chord.alt) held.push_back(XKeysymToKeycode(display, XK_Alt_L));
  if (chord.super) held.push_back(XKeysymToKeycode(display, XK_Super_L));
  // Key names are kept in lower case; X names some with a capital ("Insert").
  KeySym symbol = XStringToKeysym(chord.key.c_str());
  // Reached only when the name as given is unknown: "insert" is retried as "Insert", while "v" is
  // found at once and stays lower case.
  if (symbol == NoSymbol && !chord.key.empty()) {
    std::string name = chord.key;
    name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    symbol = XStringToKeysym(name.c_str());
  }
  const KeyCode key = XKeysymToKeycode(display, symbol);
  if (key == 0) return false;
  for (const KeyCode code : held) XTestFakeKeyEvent(display, code, True, CurrentTime);
  XTestFakeKeyEvent(display, key, True, CurrentTime);
  XTestFakeKeyEvent(display, key, False, CurrentTime);
  // Released in reverse, so the modifier pressed first is let go last.
  for (auto it = held.rbegin(); it != held.rend(); ++it) XTestFakeKeyEvent(display, *it, False, CurrentTime);
  XSync(display, False);
  return true;
}

bool SyntheticKeys::pressKeySym(unsigned long keysym) {
  Connection* c = connection();
  if (!c) return false;
  Display* display = c->display.get();
  const KeyCode key = XKeysymToKeycode(display, static_cast<KeySym>(keysym));
  if (key == 0) return false;
  XTestFakeKeyEvent(display, key, True, CurrentTime);
  XTestFakeKeyEvent(display, key, False, CurrentTime);
  XSync(display, False);
  return true;
}

}  // namespace murmelo::platform
