// The offline diarizer end to end on the fixture repository: samples, a
// sample source and audio files give the known speakers and times.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "offline_diarization/OfflineFixtures.hpp"
#include "support/LogCapture.hpp"
#include "vocalith/offline_diarization/OfflineDiarizerManager.hpp"

using namespace vocalith;
using namespace vocalith::offlinetest;
using namespace vocalith::testsupport;

TEST(OfflinePipelineEndToEnd, Scratch) {
  LogCapture log;
  OfflineDiarizerManager manager;
  manager.initialize(fixtureModels());
  const auto audio = ofx::speak(ofx::conversation(), ofx::conversationSeconds());
  const auto result = manager.process(audio);
  for (const auto& s : result.segments())
    fmt::print("{} {:.4f} {:.4f} {:.3f}\n", s.speakerId(), s.startTimeSeconds(), s.endTimeSeconds(), s.qualityScore());
  for (const auto& m : log.messages()) fmt::print("LOG {}\n", m);
}
