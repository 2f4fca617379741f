// The paste chord, and the key bindings that accessibility reports for menu
// items, as different toolkits write them: "<Control>v", "<Primary>v",
// "Ctrl+V", or a toolkit's "mnemonic;path;accelerator" triple such as
// "p;<Alt>e:p;<Control>v".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace murmelo::platform {

struct KeyChord {
  bool control = false;
  bool shift = false;
  bool alt = false;
  bool super = false;
  std::string key;  // lower case
  bool operator==(const KeyChord&) const = default;
};

// The Paste item's binding: Control+V; Control+Shift+V in terminals.
KeyChord pasteChord(bool terminal);

// The terminal emulators whose window class (instance or class, any case)
// tells them apart, and the chord each pastes with: xterm pastes PRIMARY with
// Shift+Insert, rxvt-unicode the clipboard with Control+Alt+V; none for a
// window class that is not one of them.
std::optional<KeyChord> terminalPasteChord(std::string_view instance, std::string_view windowClass);

// One binding ("<Control><Shift>v", "Ctrl+Shift+V"); none when unreadable.
std::optional<KeyChord> parseKeyBinding(std::string_view binding);
// Whether any of the ";"-separated bindings is `chord`.
bool bindingMatches(std::string_view bindings, const KeyChord& chord);

}  // namespace murmelo::platform
