// The steps of a speaker's enrolment that every streaming diarizer takes
// around its own run of the enrolment audio (see Diarizer::enrollSpeaker):
// the timeline reset keeping its speakers, the slot with the most speech
// frames named, and the reset that hides the enrolment's frames again; with
// the warnings and their texts. Used under the diarizer's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "vocalith/diarization/DiarizerSpeaker.hpp"
#include "vocalith/diarization/DiarizerTimeline.hpp"
#include "vocalith/foundation/AppLogger.hpp"

namespace vocalith {

class SpeakerEnrolment {
 public:
  enum class Outcome {
    enrolled,
    noSpeech,  // no slot heard speech
    refused,   // the slot is named already and overwriting was not asked for
  };

  SpeakerEnrolment(const AppLogger& logger, std::optional<std::string> name);

  // "named '<name>'" or "(no name)".
  const std::string& description() const { return description_; }
  void warnNoSpeech() const;
  void warnNotEnoughAudio(double secondsNeeded) const;

  // Warns when the timeline has segments, resets it keeping its speakers and
  // notes their slots.
  void start(DiarizerTimeline& timeline);
  // After the audio ran into the timeline: the slot with the most speech
  // frames gets the name, unless it is named already and overwriting was not asked for.
  Outcome nameBestSpeaker(bool overwritingAssignedSpeakerName);
  // The speaker named, null unless nameBestSpeaker() enrolled one.
  std::shared_ptr<DiarizerSpeaker> speaker() const { return enrolled_; }
  // Resets the timeline keeping the slots noted at the start and the one enrolled.
  void resetTimeline();

 private:
  const AppLogger& logger_;
  std::optional<std::string> name_;
  std::string description_;
  DiarizerTimeline* timeline_ = nullptr;
  std::set<std::int64_t> kept_;
  std::shared_ptr<DiarizerSpeaker> enrolled_;
};

}  // namespace vocalith
