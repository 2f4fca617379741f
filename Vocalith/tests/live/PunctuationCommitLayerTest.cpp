// The punctuation commit layer: what an update commits, the three ghost
// commits, and the quiet-period timer (waited for with a deadline).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "vocalith/streaming/PunctuationCommitLayer.hpp"

using namespace vocalith;
using namespace std::chrono_literals;

namespace {

const std::set<std::string> kMarks = {".", "!", "?"};

// Collects the announced updates; waits for them with a deadline.
class Announcements {
 public:
  void attach(PunctuationCommitLayer& layer) {
    layer.setUpdateCallback([this](const CommitLayerUpdate& update) {
      // Told under the lock: a waiter that wakes may destroy this object
      // once it has the lock again.
      std::lock_guard lock(mutex_);
      updates_.push_back(update);
      changed_.notify_all();
    });
  }
  std::vector<CommitLayerUpdate> all() const {
    std::lock_guard lock(mutex_);
    return updates_;
  }
  // Waits until there are at least `count` updates, at most `limit`.
  bool waitFor(std::size_t count, std::chrono::milliseconds limit = 30s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return updates_.size() >= count; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<CommitLayerUpdate> updates_;
};

}  // namespace

TEST(PunctuationCommitLayerTest, UpdatesCommitUpToTheLastMark) {
  struct Case {
    const char* label;
    std::string committedBefore;  // reached by a first update
    std::string text;
    std::string committed;
    std::string ghost;
    std::optional<std::string> mark;
  };
  const Case cases[] = {
      {"a mark mid-text", "", "Hello world. How are", "Hello world. ", "How are", "."},
      {"a space is supplied", "", "Done.", "Done. ", "", "."},
      {"all the white space after the mark", "", "Hi!  there", "Hi!  ", "there", "!"},
      {"a line break counts as white space", "", "Hi!\nthere", "Hi!\n", "there", "!"},
      {"the last of several marks", "", "Wait? No. Maybe", "Wait? No. ", "Maybe", "."},
      {"no mark", "Hi. ", "going on", "Hi. ", "going on", std::nullopt},
      {"empty text", "Hi. ", "", "Hi. ", "", std::nullopt},
      {"text committed twice", "Done. ", "Done.", "Done. Done. ", "", "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto layer = PunctuationCommitLayer::create(60.0, kMarks, true);
    if (!c.committedBefore.empty()) layer->update(c.committedBefore);
    const CommitLayerUpdate update = layer->update(c.text);
    EXPECT_EQ(update.committedText, c.committed);
    EXPECT_EQ(update.ghostText, c.ghost);
    EXPECT_EQ(update.totalText, c.committed + c.ghost);
    if (c.mark) {
      ASSERT_TRUE(update.lastCommitReason);
      EXPECT_EQ(*update.lastCommitReason, CommitReason::punctuation(*c.mark));
      EXPECT_FALSE(layer->hasPendingDebounce());
    } else {
      EXPECT_FALSE(update.lastCommitReason);
      EXPECT_TRUE(layer->hasPendingDebounce());
    }
    EXPECT_EQ(layer->committedText(), c.committed);
    EXPECT_EQ(layer->ghostText(), c.ghost);
  }
}

TEST(PunctuationCommitLayerTest, MarksAreWholeCharacters) {
  // "e" + combining acute is one character; a mark set holding it matches
  // only the whole character, and the reason compares canonically.
  auto layer = PunctuationCommitLayer::create(60.0, {"\u3002", "e\u0301"}, true);
  EXPECT_EQ(layer->update("cafe tea").ghostText, "cafe tea");
  const CommitLayerUpdate update = layer->update("cafe\u0301 ok");
  EXPECT_EQ(update.committedText, "cafe\u0301 ");
  EXPECT_EQ(*update.lastCommitReason, CommitReason::punctuation("\u00e9"));
  EXPECT_EQ(layer->update("\u3053\u3093\u3002\u3042").ghostText, "\u3042");
  EXPECT_FALSE(CommitReason::punctuation(".") == CommitReason::punctuation("!"));
  EXPECT_FALSE(CommitReason::manualCommit() == CommitReason::endOfUtterance());
}

TEST(PunctuationCommitLayerTest, AnEmptyMarkSetOnlyReplacesTheGhostText) {
  auto layer = PunctuationCommitLayer::create(60.0, {}, true);
  layer->update("one. two");
  const CommitLayerUpdate update = layer->update("three! four");
  EXPECT_EQ(update.committedText, "");
  EXPECT_EQ(update.ghostText, "three! four");
}

TEST(PunctuationCommitLayerTest, GhostCommits) {
  Announcements seen;
  auto layer = PunctuationCommitLayer::create(60.0, kMarks, true);
  seen.attach(*layer);

  // Committed "Hi" is reached by a manual commit of ghost text.
  layer->update("Hi");
  layer->forceCommit();
  layer->update("there");
  const CommitLayerUpdate forced = layer->forceCommit();
  EXPECT_EQ(forced.committedText, "Hi there");
  EXPECT_EQ(forced.ghostText, "");
  EXPECT_EQ(forced.totalText, "Hi there");
  EXPECT_EQ(*forced.lastCommitReason, CommitReason::manualCommit());
  EXPECT_FALSE(layer->hasPendingDebounce());

  // A punctuation commit after a ghost commit keeps the words apart.
  EXPECT_EQ(layer->update("again. and").committedText, "Hi there again. ");
  // And does not double a space the text brings.
  layer->forceCommit();
  EXPECT_EQ(layer->update(" so. x").committedText, "Hi there again. and so. ");

  // With no ghost text the end of utterance is still announced; the plain
  // ghost commit announces nothing.
  layer->forceCommit();
  const std::size_t before = seen.all().size();
  const CommitLayerUpdate end = layer->commitOnEndOfUtterance();
  EXPECT_EQ(*end.lastCommitReason, CommitReason::endOfUtterance());
  EXPECT_EQ(end.totalText, end.committedText);
  layer->commitGhostText(CommitReason::manualCommit());
  ASSERT_EQ(seen.all().size(), before + 1);
  EXPECT_EQ(*seen.all().back().lastCommitReason, CommitReason::endOfUtterance());

  layer->update("tail");
  layer->commitGhostText(CommitReason::endOfUtterance());
  EXPECT_EQ(seen.all().back().committedText, "Hi there again. and so. x tail");
  // commitGhostText leaves the pending timer alone.
  EXPECT_TRUE(layer->hasPendingDebounce());

  layer->reset();
  const CommitLayerUpdate cleared = seen.all().back();
  EXPECT_EQ(cleared.committedText, "");
  EXPECT_EQ(cleared.ghostText, "");
  EXPECT_EQ(cleared.totalText, "");
  EXPECT_FALSE(cleared.lastCommitReason);
  EXPECT_FALSE(layer->hasPendingDebounce());
}

TEST(PunctuationCommitLayerTest, TheQuietPeriodCommitsTheGhostText) {
  Announcements seen;
  // A quiet period no stall between the two updates reaches.
  auto layer = PunctuationCommitLayer::create(1.0, kMarks, true);
  seen.attach(*layer);
  layer->update("Hi. going on");
  layer->update("going on and");  // replaces the ghost text, restarts the timer
  ASSERT_TRUE(seen.waitFor(3));
  const CommitLayerUpdate fired = seen.all()[2];
  EXPECT_EQ(*fired.lastCommitReason, CommitReason::debounceTimeout());
  EXPECT_EQ(fired.committedText, "Hi. going on and");
  EXPECT_EQ(fired.ghostText, "");
  EXPECT_EQ(layer->ghostText(), "");
}

TEST(PunctuationCommitLayerTest, TimersThatMustNotCommit) {
  struct Case {
    const char* label;
    double timeout;
    bool commitOnTimeout;
    bool cancel;  // a commit operation follows the update
  };
  const Case cases[] = {
      {"timeouts disabled", 0.02, false, false},
      {"cancelled by a forced commit", 0.05, true, true},
      {"an infinite timeout", std::numeric_limits<double>::infinity(), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Announcements seen;
    auto layer = PunctuationCommitLayer::create(c.timeout, kMarks, c.commitOnTimeout);
    seen.attach(*layer);
    layer->update("ghost");
    if (c.cancel) {
      layer->update("replaced. ghost two");
      layer->forceCommit();
    }
    const std::size_t expected = seen.all().size();
    // Long after the timeout: nothing more is announced.
    EXPECT_FALSE(seen.waitFor(expected + 1, 300ms));
    if (!c.cancel) {
      EXPECT_EQ(layer->ghostText(), "ghost");
    }
  }
}

TEST(PunctuationCommitLayerTest, OddTimeoutsCountAsZero) {
  for (double timeout : {-1.0, std::numeric_limits<double>::quiet_NaN()}) {
    Announcements seen;
    auto layer = PunctuationCommitLayer::create(timeout, kMarks, true);
    seen.attach(*layer);
    layer->update("soon");
    ASSERT_TRUE(seen.waitFor(2));
    EXPECT_EQ(*seen.all()[1].lastCommitReason, CommitReason::debounceTimeout());
  }
}

TEST(PunctuationCommitLayerTest, ThePendingTimerDoesNotKeepTheLayerAlive) {
  auto layer = PunctuationCommitLayer::create(0.05, kMarks, true);
  bool called = false;
  layer->setUpdateCallback([&](const CommitLayerUpdate&) { called = true; });
  layer->update("ghost");
  called = false;
  std::weak_ptr<PunctuationCommitLayer> weak = layer;
  layer.reset();
  EXPECT_TRUE(weak.expired());
  std::this_thread::sleep_for(150ms);  // past the timeout: the timer must find no layer
  EXPECT_FALSE(called);
}

TEST(PunctuationCommitLayerTest, ACallbackThatCallsBackIsRefused) {
  auto layer = PunctuationCommitLayer::create(60.0, kMarks, true);
  std::string caught;
  layer->setUpdateCallback([&](const CommitLayerUpdate&) {
    try {
      layer->forceCommit();
    } catch (const std::logic_error& e) {
      caught = e.what();
    }
  });
  layer->update("a.");
  EXPECT_NE(caught.find("PunctuationCommitLayer"), std::string::npos);
}
