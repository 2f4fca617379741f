// The error advice's sorting of failure texts, and where the "Revising…"
// panel goes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "murmelo/prompt/PromptErrorAdvice.hpp"
#include "murmelo/prompt/PromptRewriteError.hpp"
#include "murmelo/prompt/SpinnerPlacement.hpp"
#include "unilog/Log.hpp"

using namespace murmelo;

namespace {

// Checks two pure decisions by tables: from a failure's text to a kind and from there to its title
// and steps, and from an anchor rectangle and a screen layout to the panel's corner. The first
// goes through classify() and of(), which meet only in the kind, so each is tested alone. The
// advice also depends on the logger's process-wide configuration, which one test changes and sets
// back. Placement takes its screens as plain values, so no display is needed.
TEST(PromptErrorAdviceTest, TextsSortIntoKinds) {
  using K = PromptErrorKind;
  // Near misses stand beside the hits to pin the limits of each match: a missing file counts as a
  // missing CLI when the path names claude, but is generic alone. Where a text fits two kinds, the
  // order of the tests decides: "stopped answering after the connection closed" must reach
  // notAnswering before the disconnection words are looked for.
  const std::vector<std::pair<std::string, K>> cases = {
      {PromptRewriteError::claudeNotFound().description(), K::cliNotFound},
      {"zsh: command not found: claude", K::cliNotFound},
      {"open /usr/local/bin/claude: no such file or directory", K::cliNotFound},
      {"no such file or directory", K::generic},
      {"NOT AUTHENTICATED", K::notAuthenticated},
      {"Please run /login", K::notAuthenticated},
      {"Invalid API key \u00b7 Fix external API key", K::notAuthenticated},
      {"Login required.", K::notAuthenticated},
      {PromptRewriteError::streamEndedEarly().description(), K::disconnected},
      {"socket: Connection closed", K::disconnected},
      {"the stream ended", K::disconnected},
      {"DISCONNECTED", K::disconnected},
      // A stall: the agent was still running, whatever else the text says.
      {PromptRewriteError::stoppedAnswering("180").description(), K::notAnswering},
      {"Claude Code stopped answering after the connection closed", K::notAnswering},
      {PromptRewriteError::configFailed("/effort", "Use /effort low, ...").description(), K::configRejected},
      {PromptRewriteError::configFailed("/model", "nope").description(), K::configRejected},
      {"error: Claude Code rejected `/model`: nope", K::generic},  // only at the start
      {PromptRewriteError::configFailed("deny", "refused").description(), K::generic},
      {"command not found and not authenticated", K::cliNotFound},  // the earlier test wins
      {"", K::generic},
      {"mock failure", K::generic},
      // Full Unicode lower-casing: a capital I with a dot is not an ASCII letter.
      {"CLAUDE CODE CL\u0130 NOT FOUND", K::generic},
      {"\u00c0PI KEY", K::generic},
  };
  for (const auto& [text, kind] : cases) {
    EXPECT_EQ(PromptErrorAdvice::classify(text), kind) << text;
  }
}

TEST(PromptErrorAdviceTest, EachKindHasItsContentAndDistinctSteps) {
  using K = PromptErrorKind;
  // The kinds are listed by hand, so a new one must be added here to be covered.
  for (K kind :
       {K::cliNotFound, K::notAuthenticated, K::disconnected, K::notAnswering, K::configRejected, K::generic}) {
    const PromptErrorAdvice advice = PromptErrorAdvice::of(kind);
    EXPECT_EQ(advice.kind, kind);
    EXPECT_FALSE(advice.symbol.empty());
    // A set drops duplicates, so its size equals the number of steps only when no two share an id.
    std::set<std::string> ids;
    for (const auto& step : advice.steps) ids.insert(step.id());
    EXPECT_EQ(ids.size(), advice.steps.size()) << advice.title;
  }
  const auto missing = PromptErrorAdvice::of(K::cliNotFound);
  EXPECT_EQ(missing.title, "Claude Code CLI not found");
  EXPECT_EQ(missing.steps.size(), 5u);
  // An id is a prefix and the step's content; the prefix keeps a command and a text with the same
  // words apart.
  EXPECT_EQ(missing.steps[1].id(), "c:npm install -g @anthropic-ai/claude-code");
  EXPECT_EQ(missing.steps[0].id(), "t:Install Claude Code:");
  // The log advice names this system's journal and the log file as it is configured.
  unilog::Config config = unilog::currentConfig();
  // of() builds the log path from the configuration in force when it is called, so the folder must
  // be set before the advice is asked for.
  config.directory = "/home/someone/.local/state/murmelo/log";
  unilog::configure(config);
  EXPECT_EQ(PromptErrorAdvice::of(K::disconnected).steps[2].content,
            "Run `journalctl UNILOG_SUBSYSTEM=com.kelvra.murmelo` or open "
            "`/home/someone/.local/state/murmelo/log/murmelo.jsonl` for the underlying error.");
  EXPECT_EQ(PromptErrorAdvice::of(K::generic).steps[1].content,
            "Run `journalctl UNILOG_SUBSYSTEM=com.kelvra.murmelo` or open "
            "`/home/someone/.local/state/murmelo/log/murmelo.jsonl` for full logs.");
  // The configuration outlives this test; without this, later tests in the process would log to
  // the made-up folder.
  unilog::configure(unilog::defaultConfig());
  EXPECT_EQ(PromptErrorAdvice::of(K::notAnswering).title, "Claude Code stopped answering");
  EXPECT_EQ(PromptErrorAdvice::of(K::configRejected).steps.size(), 4u);
  EXPECT_EQ(PromptErrorAdvice::of(K::notAuthenticated).steps[1].content, "claude /login");
}

TEST(SpinnerPlacementTest, OriginsOnOneAndTwoScreens) {
  // Each screen has its whole frame, then the part free for windows. Y grows upwards: the laptop
  // loses 25 points at the top, the right screen 40 at the bottom.
  const ScreenGeometry laptop{{0, 0, 1440, 900}, {0, 0, 1440, 875}};
  const ScreenGeometry right{{1440, 0, 1920, 1080}, {1440, 40, 1920, 1040}};
  const ScreenLayout one{{laptop}, 0};
  const ScreenLayout two{{laptop, right}, 1};
  struct Case {
    const char* name;
    std::optional<ScreenRect> anchor;
    ScreenLayout layout;
    ScreenPoint expected;
  };
  // The panel is 180 by 50. Without an anchor it sits 12 below the usable top: 875 - 50 - 12 =
  // 813. With one it hangs 6 below: 500 - 50 - 6 = 444, centred at 600 - 90 = 510. For the anchor
  // at y 30 that gives -26, so it goes 6 above its top edge: 30 + 20 + 6 = 56. With no screen at
  // all the results match a 1440 by 900 one: 900 - 50 - 12 = 838.
  const std::vector<Case> cases = {
      {"no anchor: top centre of the main screen", std::nullopt, one, {630, 813}},
      {"no anchor on the second, main screen", std::nullopt, two, {1440 + 960 - 90, 40 + 1040 - 50 - 12}},
      {"no anchor and no screen", std::nullopt, ScreenLayout{}, {630, 838}},
      {"below the anchor, centred", ScreenRect{500, 500, 200, 20}, one, {510, 444}},
      {"kept 8 points from the left", ScreenRect{10, 500, 40, 20}, one, {8, 444}},
      {"kept 8 points from the right", ScreenRect{1400, 500, 40, 20}, one, {1252, 444}},
      {"above when there is no room below", ScreenRect{500, 30, 200, 20}, one, {510, 56}},
      {"on the screen holding the anchor's centre", ScreenRect{1450, 500, 40, 20}, two, {1448, 444}},
      {"an anchor off every screen uses the main screen", ScreenRect{-5000, 500, 40, 20}, two, {1448, 444}},
      {"off every screen, no screen at all", ScreenRect{-5000, 500, 40, 20}, ScreenLayout{}, {8, 444}},
      {"a screen narrower than the panel: the right margin wins",
       ScreenRect{50, 500, 10, 10},
       ScreenLayout{{{{0, 0, 100, 900}, {0, 0, 100, 900}}}, 0},
       {100 - 8 - 180, 444}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(panelOrigin(c.anchor, 180, 50, c.layout), c.expected) << c.name;
  }
}

TEST(SpinnerPlacementTest, TheMainScreenIsUnderThePointer) {
  const std::vector<ScreenGeometry> screens{{{0, 0, 1440, 900}, {0, 0, 1440, 900}},
                                            {{1440, 0, 1920, 1080}, {1440, 0, 1920, 1080}}};
  // The second screen spans x from 1440 to 3360, so 2000 falls in it. The result is an index into
  // the list, and empty when the list is.
  EXPECT_EQ(ScreenLayout::mainScreenFor(screens, {2000, 10}), 1u);
  EXPECT_EQ(ScreenLayout::mainScreenFor(screens, {-100, 10}), 0u);  // under no screen: the primary
  EXPECT_EQ(ScreenLayout::mainScreenFor({}, {0, 0}), std::nullopt);
}

}  // namespace
