// One decoded token with its place in time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vocalith {

struct TokenTiming {
  std::string token;         // the token's text piece as the vocabulary gives it
  std::int64_t tokenId = 0;  // its id in the model vocabulary
  double startTime = 0;      // seconds from the start of the transcribed audio
  double endTime = 0;        // seconds from the start of the transcribed audio
  float confidence = 0;

  // {"token", "tokenId", "startTime", "endTime", "confidence"}, all required.
  // Throws EncodingError / DecodingError.
  std::string toJson() const;
  static TokenTiming fromJson(std::string_view json);

  bool operator==(const TokenTiming&) const = default;
};

}  // namespace vocalith
