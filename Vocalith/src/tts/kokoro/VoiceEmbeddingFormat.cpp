#include "tts/kokoro/VoiceEmbeddingFormat.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

namespace vocalith::voicefile {

bool isNumericArray(const nlohmann::json& value) {
  if (!value.is_array()) return false;
  for (const auto& element : value) {
    if (!element.is_number() || !std::isfinite(static_cast<float>(element.get<double>()))) return false;
  }
  return true;
}

bool holdsVector(std::string_view text) {
  const nlohmann::json json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return false;
  if (json.is_array()) return isNumericArray(json);
  if (!json.is_object()) return false;
  for (const auto& [name, member] : json.items()) {
    if (isNumericArray(member)) return true;
  }
  return false;
}

}  // namespace vocalith::voicefile
