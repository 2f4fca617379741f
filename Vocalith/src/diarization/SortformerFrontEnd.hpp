// The log-mel front end shared by the Sortformer feature loader and the
// diarizer's streaming extraction: 16 kHz, FFT 512, hop 160, a symmetric
// Hann window of 400, 128 mel bins from 0 to 8000 Hz, pre-emphasis 0.97 and
// 2^−24 added before the logarithm. These constants do not follow the
// configuration.
#pragma once

#include <cmath>

#include "vocalith/audio/AudioMelSpectrogram.hpp"

namespace vocalith::sortformer {

inline AudioMelSpectrogram::Config frontEndConfig() {
  AudioMelSpectrogram::Config c;
  c.sampleRate = 16000;
  c.nFFT = 512;
  c.hopLength = 160;
  c.winLength = 400;
  c.nMels = 128;
  c.windowPeriodic = false;
  c.preemph = 0.97f;
  c.logFloor = 0x1p-24f;
  c.logFloorMode = AudioMelSpectrogram::LogFloorMode::additive;
  c.padTo = 1;
  return c;
}

// The feature value of every mel bin of digital silence.
inline float silenceFeature() { return std::log(0x1p-24f); }

}  // namespace vocalith::sortformer
