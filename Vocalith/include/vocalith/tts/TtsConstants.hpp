// The constants of the Kokoro engine that its parts share. Everything here is
// a compile-time literal, so any thread may read it at any time.
#pragma once

#include <array>
#include <string_view>

namespace vocalith {

struct TtsConstants {
  // The default voice of the Kokoro manager, and the voice the embedding loader
  // falls back to.
  static constexpr std::string_view defaultVoice = "af_heart";

  // The voices of the Kokoro model. A numeric speaker id picks the voice at its
  // position, so the order is part of the interface. Each id also names the
  // voice's embedding file in the model repository.
  static constexpr std::array<std::string_view, 54> availableVoices = {
      "af_alloy",  "af_aoede",    "af_bella",   "af_heart",  "af_jessica",    "af_kore",   "af_nicole",
      "af_nova",   "af_river",    "af_sarah",   "af_sky",    "am_adam",       "am_echo",   "am_eric",
      "am_fenrir", "am_liam",     "am_michael", "am_onyx",   "am_puck",       "am_santa",  "bf_alice",
      "bf_emma",   "bf_isabella", "bf_lily",    "bm_daniel", "bm_fable",      "bm_george", "bm_lewis",
      "ef_dora",   "em_alex",     "em_santa",   "ff_siwis",  "hf_alpha",      "hf_beta",   "hm_omega",
      "hm_psi",    "if_sara",     "im_nicola",  "jf_alpha",  "jf_gongitsune", "jf_nezumi", "jf_tebukuro",
      "jm_kumo",   "pf_dora",     "pm_alex",    "pm_santa",  "zf_xiaobei",    "zf_xiaoni", "zf_xiaoxiao",
      "zf_xiaoyi", "zm_yunjian",  "zm_yunxi",   "zm_yunxia", "zm_yunyang",
  };

  // Sample rate of all Kokoro audio: model output, post-processing and WAV.
  static constexpr int audioSampleRate = 24000;
  // Audio samples per predicted duration frame of the model.
  static constexpr int samplesPerDurationFrame = 600;
  // Ceiling of the chunker's token budget (its input is clamped to 1 ... 242).
  static constexpr int maxChunkTokens = 242;
  // The input length ("input_ids") of the 15-second variant: the most tokens
  // one chunk can hold.
  static constexpr int fifteenSecondTokenCapacity = 249;
  // The tokens every chunk holds besides its phonemes: the id 0 at each end.
  static constexpr int chunkBoundaryTokens = 2;
  // The folder below the speech-synthesis cache root that holds the model repositories.
  static constexpr std::string_view modelsDirectoryName = "Models";

  // Input sanitising: these characters are deleted from the text, then every
  // match of the pattern (ICU syntax, no options) becomes one space.
  static constexpr std::string_view strippedBracketCharacters = "()[]{}";
  static constexpr std::string_view whitespaceRunPattern = "\\s+";
};

}  // namespace vocalith
