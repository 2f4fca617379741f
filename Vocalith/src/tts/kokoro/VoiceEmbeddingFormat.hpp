// The voice file's JSON form: a numeric array is the style vector, and an
// object holds vectors as members ("embedding", the voice's own name, rows
// keyed by token count, or any other member).
#pragma once

#include <iosfwd>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "vocalith/tts/kokoro/KokoroSynthesizer.hpp"

namespace vocalith::voicefile {

// A voice file's content, parsed as it is read (see
// KokoroSynthesizer::parseVoiceFile for what it throws).
KokoroSynthesizer::VoiceFileContent read(std::istream& in);

// An array whose every element is a JSON number that stays finite as a 32-bit
// float (an empty array counts): a value beyond the float range would drive
// the model to a full-scale output.
bool isNumericArray(const nlohmann::json& value);

// True when the text parses as JSON whose top level is a numeric array, or an
// object with at least one member that is a numeric array: the files from
// which a style vector can be chosen for some token count.
bool holdsVector(std::string_view text);

}  // namespace vocalith::voicefile
