// murmelo-probe on the test desktop: one layer at a time, printing what it sees.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/DesktopTesting.hpp"

using namespace murmelo::platform::testing;
using ::testing::HasSubstr;

// Each layer is asked in a probe process of its own, so the target opened midway has to outlive
// the later runs.
TEST(MurmeloProbe, PrintsTheInputsTheApplicationInFrontAndItsPasteProbes) {
  MURMELO_REQUIRE_DESKTOP();
  const std::string probe = programPath("murmelo-probe");
  const auto devices = run(probe + " devices");
  ASSERT_TRUE(devices);
  EXPECT_THAT(*devices, HasSubstr("usb_audio_device\tUSB Audio Device\t2 channels"));
  // The word stays plural for a count of 1.
  EXPECT_THAT(*devices, HasSubstr("test_microphone\tTest Microphone\t1 channels"));

  PasteTarget target({"--desktop-id", "org.example.Target"});
  ASSERT_TRUE(target.ready());
  const auto front = run(probe + " frontmost");
  ASSERT_TRUE(front);
  // The pid ties the answer to this very target, not just to its id.
  EXPECT_THAT(*front, HasSubstr("front: id=org.example.Target pid=" + std::to_string(target.pid())));
  EXPECT_THAT(*front, HasSubstr("desktop window: no\nfile manager: no\ncan target: yes"));
  EXPECT_THAT(*front, HasSubstr("paste menu enabled: yes"));
  EXPECT_THAT(*front, HasSubstr("focused text element: yes"));
  // A successful run alone doesn't show that the text arrived; the wait below does.
  EXPECT_TRUE(run(probe + " paste 'from the probe' --delay 0"));
  EXPECT_TRUE(target.waitForText("from the probe"));
  // An unknown layer must fail the command.
  EXPECT_FALSE(run(probe + " unknown-layer"));
}
