/*
 * Enrols a speaker by finding which timeline slot heard the most speech and naming it. The calls
 * must come in order: start() stores the timeline pointer that nameBestSpeaker() and
 * resetTimeline() dereference, and the audio has to run in between. kept_ collects the slots that
 * survive the last reset and is not emptied here, so an object serves one enrolment.
 */
#include "diarization/SpeakerEnrolment.hpp"

#include <fmt/format.h>

namespace vocalith {

// description_ is built from name_, not from the moved-from parameter, so name_ must stay declared
// before description_.
SpeakerEnrolment::SpeakerEnrolment(const AppLogger& logger, std::optional<std::string> name)
    : logger_(logger), name_(std::move(name)), description_(name_ ? "named '" + *name_ + "'" : "(no name)") {}

void SpeakerEnrolment::warnNoSpeech() const {
  logger_.warning("Failed to enroll speaker " + description_ + " because no speech detected");
}

void SpeakerEnrolment::warnNotEnoughAudio(double secondsNeeded) const {
  logger_.warning(fmt::format(
      "Failed to enroll speaker {}: not enough audio was provided. Please provide at least {:.2f} seconds of speech.",
      description_, secondsNeeded));
}

void SpeakerEnrolment::start(DiarizerTimeline& timeline) {
  timeline_ = &timeline;
  if (timeline.hasSegments()) {
    logger_.warning("Trying to enroll a speaker while timeline has segments; timeline will be reset");
  }
  timeline.reset(true);
  for (const auto& [slot, speaker] : timeline.speakers()) kept_.insert(slot);
}

SpeakerEnrolment::Outcome SpeakerEnrolment::nameBestSpeaker(bool overwritingAssignedSpeakerName) {
  std::shared_ptr<DiarizerSpeaker> best;
  std::int64_t bestCount = 0;
  for (const auto& [slot, speaker] : timeline_->speakers()) {
    const std::int64_t count = speaker->speechFrameCount();
    // The first slot is taken even with a count of 0; later ones need strictly more, so counts 0,
    // 40, 40 pick the second.
    if (!best || count > bestCount) {
      best = speaker;
      bestCount = count;
    }
  }
  if (!best || !best->hasSegments()) {
    warnNoSpeech();
    return Outcome::noSpeech;
  }
  if (const std::optional<std::string> old = best->name()) {
    if (!overwritingAssignedSpeakerName) {
      logger_.warning(
          fmt::format("Failed to enroll speaker {}: diarizer matched existing speaker '{}' at index {} and "
                      "overwritingAssignedSpeakerName=false",
                      description_, *old, best->index()));
      return Outcome::refused;
    }
    logger_.warning(fmt::format("Newly-enrolled speaker {} will overwrite the old one named {} at index {}",
                                description_, *old, best->index()));
  }
  best->setName(name_);
  kept_.insert(best->index());
  // Moves best away, so its index has to be noted in kept_ before this.
  enrolled_ = std::move(best);
  return Outcome::enrolled;
}

void SpeakerEnrolment::resetTimeline() {
  timeline_->reset([&](const DiarizerSpeaker& speaker) { return kept_.count(speaker.index()) > 0; });
}

}  // namespace vocalith
