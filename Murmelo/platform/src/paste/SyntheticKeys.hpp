// Synthetic key presses through XTest.
#pragma once

#include "murmelo/platform/paste/PasteChord.hpp"

namespace murmelo::platform {

// One thread at a time (it has an X connection of its own): the paster's
// main thread, or the media queue.
class SyntheticKeys {
 public:
  SyntheticKeys();
  ~SyntheticKeys();
  SyntheticKeys(const SyntheticKeys&) = delete;
  SyntheticKeys& operator=(const SyntheticKeys&) = delete;

  // Releases every modifier key still held, then presses and releases the
  // chord. False without a display or the XTEST extension.
  bool pressChord(const KeyChord& chord);
  // Presses and releases the key of one key symbol (XF86AudioPlay, say).
  bool pressKeySym(unsigned long keysym);

 private:
  struct Connection;
  Connection* connection();
  Connection* connection_ = nullptr;
};

}  // namespace murmelo::platform
