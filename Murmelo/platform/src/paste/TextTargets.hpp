// The one list of the selection targets that carry text, for everything here
// that writes or reads a selection: UTF8_STRING, STRING (Latin-1), TEXT (the
// owner's choice, told by the type it answers with), COMPOUND_TEXT (as Xlib
// writes and reads it), text/plain (UTF-8) and text/plain with a charset
// (any charset iconv knows). A reader takes the first of them an owner
// offers in kTextPreference's order.
#pragma once

#include <X11/Xlib.h>

#include <optional>
#include <string>
#include <string_view>

namespace murmelo::platform {

// Whether `target` names text.
bool isTextTarget(const std::string& target);

// How well a text target keeps any text: lower is better; none for a target
// that is not text or whose charset is unknown here.
std::optional<int> textPreference(std::string_view target);

// The text (UTF-8) in `bytes`, received for `target` with the type named
// `type` (TEXT is told by it); none when it cannot be read as text.
// `display` is for COMPOUND_TEXT.
std::optional<std::string> decodeText(Display* display, std::string_view target, std::string_view type,
                                      std::string_view bytes);

// `utf8` written for `target`: its type's name and bytes; none when the
// target cannot carry every character of it.
struct EncodedText {
  std::string type;
  std::string bytes;
};
std::optional<EncodedText> encodeText(Display* display, std::string_view target, const std::string& utf8);

}  // namespace murmelo::platform
