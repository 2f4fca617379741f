// Streams an audio file of any length and format into a disk-backed sample
// source at a chosen rate, with memory that stays flat.
#pragma once

#include <filesystem>
#include <stop_token>
#include <utility>

#include "vocalith/audio/AudioSourceError.hpp"
#include "vocalith/audio/DiskBackedAudioSampleSource.hpp"
#include "vocalith/foundation/AppLogger.hpp"

namespace vocalith {

class AudioSourceFactory {
 public:
  // Sweeps, once per process, the temporary files that killed processes left.
  AudioSourceFactory();

  const AppLogger& logger() const { return logger_; }

  // The file as mono 32-bit floats at `targetSampleRate` in a new temporary
  // file "vocalith-streaming-<pid>-<UUID>.raw" ($TMPDIR or /tmp), and the
  // seconds the whole operation took. Every failure is AudioSourceError, and
  // leaves no temporary file behind; a stop request ends the conversion with
  // CancellationError. The file is removed with the process (at exit, and
  // when SIGINT, SIGTERM or SIGHUP ends it) unless cleanup() removed it first.
  std::pair<DiskBackedAudioSampleSource, double> makeDiskBackedSource(const std::filesystem::path& url,
                                                                      int targetSampleRate,
                                                                      std::stop_token stopToken = {}) const;

 private:
  AppLogger logger_;
};

}  // namespace vocalith
