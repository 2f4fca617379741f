/*
 * Picks the key chord that pastes into a window and reads textual key bindings to compare with a
 * chord. Terminals are looked up by window class and instance in a fixed table; a name outside it
 * yields no chord, which leaves the choice to the caller. Bindings arrive as a semicolon-separated
 * list, are split, parsed one at a time and compared as whole chords. Names and keys are lowered
 * first, so letter case does not matter in the input. The functions keep no state between calls
 * beyond the constant table.
 */
#include "murmelo/platform/paste/PasteChord.hpp"

#include <algorithm>
#include <cctype>

namespace murmelo::platform {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // Taking unsigned char matters: tolower is undefined for negative values, which a plain char can
  // hold for non-ASCII bytes.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Expects a name already in lower case. An unknown name returns false and leaves the chord as it
// was, and both parsers then reject the whole binding.
bool applyModifier(KeyChord& chord, const std::string& name) {
  if (name == "control" || name == "ctrl" || name == "primary" || name == "ctl") {
    chord.control = true;
  } else if (name == "shift") {
    chord.shift = true;
  } else if (name == "alt" || name == "mod1" || name == "meta") {
    chord.alt = true;
  } else if (name == "super" || name == "mod4" || name == "hyper") {
    chord.super = true;
  } else {
    return false;
  }
  return true;
}

}  // namespace

// The argument fills the second flag, so the two chords differ in that alone.
KeyChord pasteChord(bool terminal) { return KeyChord{true, terminal, false, false, "v"}; }

std::optional<KeyChord> terminalPasteChord(std::string_view instance, std::string_view windowClass) {
  struct Known {
    std::string_view name;
    KeyChord chord;
  };
  // Names here must be lower case, since the lookup lowers only its input.
  static const Known known[] = {
      {"xterm", {false, true, false, false, "insert"}},
      {"uxterm", {false, true, false, false, "insert"}},
      {"urxvt", {true, false, true, false, "v"}},
      {"rxvt", {true, false, true, false, "v"}},
      {"gnome-terminal", pasteChord(true)},
      {"gnome-terminal-server", pasteChord(true)},
      {"xfce4-terminal", pasteChord(true)},
      {"mate-terminal", pasteChord(true)},
      {"konsole", pasteChord(true)},
      {"qterminal", pasteChord(true)},
      {"lxterminal", pasteChord(true)},
      {"terminator", pasteChord(true)},
      {"tilix", pasteChord(true)},
      {"kitty", pasteChord(true)},
      {"alacritty", pasteChord(true)},
  };
  // The class is tried against the whole table before the instance, so it wins when both are
  // known. The list owns the lowered strings for the whole loop, which keeps the views valid.
  for (const std::string_view name : {lower(windowClass), lower(instance)}) {
    for (const Known& k : known) {
      if (name == k.name) return k.chord;
    }
  }
  return std::nullopt;
}

std::optional<KeyChord> parseKeyBinding(std::string_view binding) {
  while (!binding.empty() && binding.front() == ' ') binding.remove_prefix(1);
  while (!binding.empty() && binding.back() == ' ') binding.remove_suffix(1);
  if (binding.empty()) return std::nullopt;
  KeyChord chord;
  if (binding.front() == '<') {
    // "<Control><Shift>v"
    while (!binding.empty() && binding.front() == '<') {
      const auto close = binding.find('>');
      if (close == std::string_view::npos) return std::nullopt;
      // For "<Control><Shift>v" the first close is 8, so seven characters from index 1 give
      // "Control".
      if (!applyModifier(chord, lower(binding.substr(1, close - 1)))) return std::nullopt;
      binding.remove_prefix(close + 1);
    }
    if (binding.empty()) return std::nullopt;
    chord.key = lower(binding);
    return chord;
  }
  // "Ctrl+Shift+V"; a lone "+" is the plus key.
  std::string_view rest = binding;
  for (;;) {
    const auto plus = rest.find('+');
    // A plus in last place belongs to the key: "Ctrl++" strips "Ctrl+" and stops at "+".
    if (plus == std::string_view::npos || plus + 1 == rest.size()) break;
    if (!applyModifier(chord, lower(rest.substr(0, plus)))) return std::nullopt;
    rest.remove_prefix(plus + 1);
  }
  if (rest.empty()) return std::nullopt;
  chord.key = lower(rest);
  // A bare letter is a mnemonic, not a key binding.
  if (!chord.control && !chord.alt && !chord.super && !chord.shift && binding.size() == 1) return std::nullopt;
  return chord;
}

bool bindingMatches(std::string_view bindings, const KeyChord& chord) {
  while (!bindings.empty()) {
    const auto semicolon = bindings.find(';');
    std::string_view one = bindings.substr(0, semicolon);
    // A mnemonic path "<Alt>e:p" names menus, not a key binding.
    if (one.find(':') == std::string_view::npos) {
      // An entry that does not parse is passed over, so later ones can still match.
      if (const auto parsed = parseKeyBinding(one); parsed && *parsed == chord) return true;
    }
    if (semicolon == std::string_view::npos) break;
    bindings.remove_prefix(semicolon + 1);
  }
  return false;
}

}  // namespace murmelo::platform
