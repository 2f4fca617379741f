// The speaker database: assignment against its thresholds, known speakers in
// every mode, identifiers, merges, removals, upserts, orders and statistics.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "diarization/DiarizationSupport.hpp"
#include "support/LogCapture.hpp"
#include "vocalith/diarization/SpeakerManager.hpp"

using namespace vocalith;
using namespace vocalith::diartest;
using namespace vocalith::testsupport;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

namespace {

// The diarizer's defaults: 0.84 and 0.56, 1 s of speech.
SpeakerManager makeManager() { return SpeakerManager(0.84f, 0.56f, 1.0f, 2.0f); }

// Builds a shared record with 2 seconds of speech pointing along one axis. Two records on
// different axes are orthogonal, so their cosine distance is 1 and neither can be taken for the
// other at the default 0.84. An empty name falls back to the id.
std::shared_ptr<Speaker> known(const std::string& id, std::size_t axis, bool permanent = false, std::string name = "") {
  auto s = std::make_shared<Speaker>(id, name.empty() ? id : name, axisEmbedding(axis), 2.0f, std::nullopt,
                                     std::nullopt, permanent);
  return s;
}

// Restricting the capture to this category lets the tests compare whole message lists with
// ElementsAre, without lines logged under other categories getting in the way.
std::vector<std::string> logOf(const LogCapture& log) { return log.messages("SpeakerManager"); }

}  // namespace

// Walks through the ways an assignment to an empty database can end: null for 0.5 s of speech
// against the 1 s minimum, a new speaker for 2 s, and null for a vector of 255 values instead of
// 256.
TEST(SpeakerManager, FirstAssignments) {
  LogCapture log;
  SpeakerManager manager = makeManager();
  EXPECT_EQ(manager.assignSpeaker(axisEmbedding(0), 0.5f), nullptr);
  EXPECT_THAT(logOf(log), ElementsAre("Audio segment too short (0.5s) to create new speaker"));
  log.reset();
  // The input has length 3 on purpose: the stored embedding is compared with the unit vector
  // below, which shows that a new speaker is normalised. With nobody to compare against, the
  // closest distance is logged as inf.
  const auto first = manager.assignSpeaker(axisEmbedding(0, 3.0f), 2.0f);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id(), "1");
  EXPECT_EQ(first->name(), "Speaker 1");
  EXPECT_EQ(first->currentEmbedding(), axisEmbedding(0));
  EXPECT_EQ(first->rawEmbeddings().size(), 1u);
  EXPECT_THAT(logOf(log), ElementsAre("Created new speaker 1 (distance to closest: inf)"));
  log.reset();
  EXPECT_EQ(manager.assignSpeaker(std::vector<float>(255, 1.0f), 2.0f), nullptr);
  EXPECT_THAT(logOf(log), ElementsAre("Invalid embedding size: 255"));
  // Neither rejected call left a record behind, so the one successful assignment is the whole
  // database.
  EXPECT_EQ(manager.speakerCount(), 1);
}

TEST(SpeakerManager, ThresholdEdges) {
  SpeakerManager manager = makeManager();
  manager.assignSpeaker(axisEmbedding(0), 2.0f);
  // Unit length exactly, at distance 0.5 exactly from axis 0.
  std::vector<float> probe(256, 0.0f);
  // Four components of 0.5 give a squared length of 4 * 0.25 = 1, and the dot product with axis 0
  // is 0.5, so the distance is 1 - 0.5 = 0.5. These values are exact in binary floating point,
  // which is what allows a test right on the threshold.
  for (std::size_t i = 0; i < 4; ++i) probe[i] = 0.5f;
  // findSpeaker is inclusive, assignSpeaker strict: at the threshold a new speaker is made.
  EXPECT_EQ(manager.findSpeaker(probe, 0.5f).id, "1");
  EXPECT_FLOAT_EQ(manager.findSpeaker(probe, 0.5f).distance, 0.5f);
  // nextafter gives the largest float below 0.5, so the smallest possible step under the distance
  // is already enough to lose the match.
  EXPECT_EQ(manager.findSpeaker(probe, std::nextafter(0.5f, 0.0f)).id, std::nullopt);
  // The third argument replaces the manager's speaker threshold for this call. Under the default
  // 0.84 the same probe, at 0.5, would have gone to speaker 1.
  const auto created = manager.assignSpeaker(probe, 2.0f, 0.5f);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->id(), "2");
}

// Two thresholds split an assignment into levels. At distance 0.6 the voice belongs to speaker 1
// but leaves its embedding alone; at 0.1 it also adds a history entry and raises the update count.
// Speech time is added in both cases: 2.0 + 1.5 = 3.5, then + 1.0 = 4.5.
TEST(SpeakerManager, RefinementBelowTheEmbeddingThreshold) {
  SpeakerManager manager = makeManager();
  const auto first = manager.assignSpeaker(axisEmbedding(0), 2.0f);
  // Assigned (below 0.84) but not below 0.56: duration and time only.
  const auto before = first->updatedAt();
  // Without a pause the clock might return the same instant twice, and the strict comparison of
  // update times below would fail.
  std::this_thread::sleep_for(1ms);
  EXPECT_EQ(manager.assignSpeaker(tilted(0, 2, 0.6f), 1.5f), first);
  EXPECT_FLOAT_EQ(first->duration(), 3.5f);
  EXPECT_GT(first->updatedAt(), before);
  EXPECT_EQ(first->updateCount(), 1);
  EXPECT_EQ(first->rawEmbeddings().size(), 1u);
  // Below it: refined.
  EXPECT_EQ(manager.assignSpeaker(tilted(0, 2, 0.1f), 1.0f), first);
  EXPECT_EQ(first->updateCount(), 2);
  EXPECT_EQ(first->rawEmbeddings().size(), 2u);
  EXPECT_FLOAT_EQ(first->duration(), 4.5f);
  // Changing the speaker threshold must not disturb the other three settings, which still hold the
  // values passed by makeManager.
  manager.setSpeakerThreshold(0.9f);
  EXPECT_FLOAT_EQ(manager.speakerThreshold(), 0.9f);
  EXPECT_FLOAT_EQ(manager.embeddingThreshold(), 0.56f);
  EXPECT_FLOAT_EQ(manager.minSpeechDuration(), 1.0f);
  EXPECT_FLOAT_EQ(manager.minEmbeddingUpdateDuration(), 2.0f);
}

// The probe lies at 0.2 from axis 1 and leans towards axis 0, so the order by distance is b, a, c.
// Speaker c is orthogonal at distance 1 and still appears, because the limit of 1.0 is inclusive.
TEST(SpeakerManager, SearchesInOrder) {
  SpeakerManager manager = makeManager();
  manager.initializeKnownSpeakers({known("a", 0), known("b", 1), known("c", 2)});
  const std::vector<float> probe = tilted(1, 0, 0.2f);
  EXPECT_EQ(manager.findSpeaker(probe).id, "b");
  const auto matches = manager.findMatchingSpeakers(probe, 1.0f);
  ASSERT_EQ(matches.size(), 3u);
  EXPECT_EQ(matches[0].first, "b");
  EXPECT_EQ(matches[1].first, "a");
  EXPECT_EQ(matches[2].first, "c");
  EXPECT_THAT(manager.findSpeakers([](const Speaker& s) { return s.id() != "b"; }), UnorderedElementsAre("a", "c"));
  // Axis 3 is orthogonal to the three known voices, so they are all at distance 1, beyond the
  // limit of 0.5.
  EXPECT_THAT(manager.findMatchingSpeakers(axisEmbedding(3), 0.5f), IsEmpty());
}

// Table test of initializeKnownSpeakers. In these cases the next id follows the highest numeric id
// among the given speakers that were accepted; entries that were skipped or refused do not count,
// and neither do speakers already present.
TEST(SpeakerManager, KnownSpeakersAndNextIds) {
  struct Case {
    const char* what;
    // Put into the manager before the call under test; those flagged permanent are marked as such
    // afterwards.
    std::vector<std::shared_ptr<Speaker>> present;
    std::vector<std::shared_ptr<Speaker>> given;
    SpeakerInitializationMode mode;
    // Whether permanent speakers are protected. With true, a merge into one or an overwrite of one
    // is refused; the overwrite case passes false and replaces a permanent record.
    bool preserve;
    // The id given to a speaker created after initialization, which makes the internal counter
    // visible.
    std::string nextCreated;
    // The complete database after that creation, in string order, so "10" comes before "8".
    std::vector<std::string> ids;
    // Messages at Error level, in the order they were logged.
    std::vector<std::string> warnings;
  };
  // Two cases show the counter at work. With 9 present and 8 given, the counter moves to 9, finds
  // that id in use and yields 10. In the reset case 6 is dropped, the given 4 is refused and 2 is
  // accepted, so the next id is 3 even though 4 is still present.
  const std::vector<Case> cases = {
      {"skip leaves the present speaker and does not count it",
       {known("3", 0)},
       {known("3", 1)},
       SpeakerInitializationMode::skip,
       true,
       "1",
       {"1", "3"},
       {"Speaker 3 is already initialized. Skipping new speaker."}},
      {"numeric ids move the counter",
       {},
       {known("2", 0), known("7", 1)},
       SpeakerInitializationMode::skip,
       true,
       "8",
       {"2", "7", "8"},
       {}},
      {"other ids do not", {}, {known("alice", 0)}, SpeakerInitializationMode::merge, true, "1", {"1", "alice"}, {}},
      {"a wrong size is skipped",
       {},
       {std::make_shared<Speaker>("4", "x", std::vector<float>(10, 1.0f), 1.0f)},
       SpeakerInitializationMode::overwrite,
       true,
       "1",
       {"1"},
       {"Skipping speaker 4 - invalid embedding size: 10"}},
      {"merge into a present speaker",
       {known("5", 0)},
       {known("5", 1)},
       SpeakerInitializationMode::merge,
       true,
       "6",
       {"5", "6"},
       {"Speaker 5 is already initialized. Merging with old speaker."}},
      {"merge refused for a permanent one",
       {known("5", 0, true)},
       {known("5", 1)},
       SpeakerInitializationMode::merge,
       true,
       "1",
       {"1", "5"},
       {"Failed to merge Speaker 5 into Speaker 5 because the existing speaker is permanent. Skipping"}},
      {"overwrite",
       {known("5", 0, true)},
       {known("5", 1)},
       SpeakerInitializationMode::overwrite,
       false,
       "6",
       {"5", "6"},
       {"Speaker 5 is already initialized. Overwriting old speaker."}},
      // A created speaker steps over identifiers that callers brought in.
      {"the next id is in use",
       {known("9", 3)},
       {known("8", 0)},
       SpeakerInitializationMode::skip,
       true,
       "10",
       {"10", "8", "9"},
       {}},
      {"reset keeps permanent speakers and refuses to overwrite them",
       {known("4", 0, true), known("6", 1)},
       {known("4", 2), known("2", 3)},
       SpeakerInitializationMode::reset,
       true,
       "3",
       {"2", "3", "4"},
       {"Failed to overwrite Speaker 4 because it is permanent. Skipping"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SpeakerManager manager = makeManager();
    for (const auto& s : c.present) manager.upsertSpeaker(*s);
    // Permanence is set through the manager explicitly, so the cases do not depend on whether an
    // upsert carries the flag over.
    for (const auto& s : c.present) {
      if (s->isPermanent()) manager.markSpeakerAsPermanent(s->id());
    }
    // Capturing starts after the setup, so messages from the upserts above cannot end up among the
    // expected warnings.
    LogCapture log;
    manager.initializeKnownSpeakers(c.given, c.mode, c.preserve);
    std::vector<std::string> warnings;
    // Ordinary progress messages share the category, so the level is what separates refusals and
    // conflicts from them.
    for (const auto& e : log.entries("SpeakerManager")) {
      if (e.level == unilog::Level::Error) warnings.push_back(e.message);
    }
    EXPECT_EQ(warnings, c.warnings);
    // A new, distant voice: always a new speaker.
    const auto created = manager.assignSpeaker(axisEmbedding(200), 5.0f);
    ASSERT_TRUE(created);
    EXPECT_EQ(created->id(), c.nextCreated);
    EXPECT_EQ(manager.speakerIds(), c.ids);
  }
}

// The manager shares ownership of a known speaker instead of copying it. A later merge therefore
// changes the object the caller holds, which is how the new name becomes visible through the
// original pointer.
TEST(SpeakerManager, KnownSpeakerObjectsAndLogs) {
  SpeakerManager manager = makeManager();
  const auto given = known("3", 0);
  LogCapture log;
  manager.initializeKnownSpeakers({given}, SpeakerInitializationMode::skip, true);
  EXPECT_EQ(manager.getSpeaker("3"), given);  // the caller's object is the record
  EXPECT_THAT(logOf(log), ElementsAre("Initialized known speaker: 3 with 0 raw embeddings",
                                      "Initialized with 1 known speakers, next ID will be: 4"));
  // Merging keeps the present object and takes the given name.
  manager.initializeKnownSpeakers({known("3", 1, false, "Ada")}, SpeakerInitializationMode::merge, true);
  EXPECT_EQ(manager.getSpeaker("3"), given);
  EXPECT_EQ(given->name(), "Ada");
}

// Merging into itself, from a permanent speaker or from an unknown id must leave the database as
// it was. The real merge removes the source, renames the target and adds the durations: 2 + 2 = 4.
TEST(SpeakerManager, MergesAndPairs) {
  SpeakerManager manager = makeManager();
  manager.initializeKnownSpeakers({known("1", 0), known("2", 1), known("3", 2)});
  manager.mergeSpeaker("2", "2", "x");
  EXPECT_EQ(manager.speakerCount(), 3);
  manager.markSpeakerAsPermanent("2");
  // The same call is made twice, before and after permanence is revoked, so the flag on the source
  // is the one thing that decides between refusal and success.
  manager.mergeSpeaker("2", "1", "Both", true);
  EXPECT_EQ(manager.speakerCount(), 3);
  manager.revokePermanence("2");
  manager.mergeSpeaker("2", "1", "Both", true);
  EXPECT_EQ(manager.speakerIds(), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(manager.getSpeaker("1")->name(), "Both");
  EXPECT_FLOAT_EQ(manager.getSpeaker("1")->duration(), 4.0f);
  manager.mergeSpeaker("9", "1");
  EXPECT_EQ(manager.speakerCount(), 2);

  // Pairs: each close pair once, a permanent member second.
  SpeakerManager pairs = makeManager();
  // Speakers a, b and c share an axis and are at distance 0 from each other, while d is at
  // distance 1. That leaves three pairs under the 0.5 limit.
  pairs.initializeKnownSpeakers({known("a", 0), known("b", 0), known("c", 0), known("d", 5)});
  pairs.markSpeakerAsPermanent("a");
  // A pair has the same order as the first two arguments of mergeSpeaker, source then target. A
  // permanent member has to come second because a permanent source may be refused.
  EXPECT_THAT(
      pairs.findMergeablePairs(0.5f, true),
      UnorderedElementsAre(std::pair<std::string, std::string>("b", "a"), std::pair<std::string, std::string>("c", "a"),
                           std::pair<std::string, std::string>("c", "b")));
  pairs.markSpeakerAsPermanent("b");
  LogCapture log;
  EXPECT_THAT(pairs.findMergeablePairs(0.5f, true),
              UnorderedElementsAre(std::pair<std::string, std::string>("c", "a"),
                                   std::pair<std::string, std::string>("c", "b")));
  EXPECT_THAT(logOf(log), Contains("findMergeablePairs: Skipping a and b as both are permanent"));
  // Passing false brings the pair of two permanent speakers back, so the count returns to three.
  EXPECT_EQ(pairs.findMergeablePairs(0.5f, false).size(), 3u);
  EXPECT_EQ(pairs.permanentSpeakerIds(), (std::vector<std::string>{"a", "b"}));
  pairs.clearAllPermanence();
  EXPECT_THAT(pairs.permanentSpeakerIds(), IsEmpty());
}

// Failed removals and failed changes of permanence are reported through the log and leave the
// database unchanged. The removal functions that take a cutoff or a predicate protect permanent
// speakers unless their last argument is false.
TEST(SpeakerManager, Removals) {
  SpeakerManager manager = makeManager();
  manager.initializeKnownSpeakers({known("1", 0), known("2", 1, true), known("3", 2)});
  manager.markSpeakerAsPermanent("2");
  LogCapture log;
  manager.removeSpeaker("2");
  manager.removeSpeaker("9");
  manager.removeSpeaker("3");
  EXPECT_THAT(logOf(log), ElementsAre("Failed to remove speaker: 2 (Speaker is permanent)",
                                      "Failed to remove speaker: 9 (Speaker not found)", "Removing speaker: 3"));
  manager.markSpeakerAsPermanent("9");
  manager.revokePermanence("9");
  // The log still holds the three removal messages from above, so these checks look for a single
  // entry instead of the full list.
  EXPECT_THAT(logOf(log), Contains("Failed to mark speaker 9 as permanent (speaker not found)."));
  EXPECT_THAT(logOf(log), Contains("Failed to revoke permanence from speaker 9 (speaker not found)."));

  // Inactivity: strictly before the cutoff.
  const auto cutoff = manager.getSpeaker("1")->updatedAt();
  // The cutoff equals the update time of speaker 1 exactly, so it survives here; one nanosecond
  // later it counts as inactive and is removed.
  manager.removeInactiveSpeakers(cutoff);
  EXPECT_TRUE(manager.hasSpeaker("1"));
  manager.removeInactiveSpeakers(cutoff + 1ns);
  EXPECT_FALSE(manager.hasSpeaker("1"));
  EXPECT_TRUE(manager.hasSpeaker("2"));
  manager.removeInactiveSpeakers(-60.0, false);  // a cutoff a minute ahead
  EXPECT_EQ(manager.speakerCount(), 0);

  manager.initializeKnownSpeakers({known("4", 0), known("5", 1)});
  manager.markSpeakerAsPermanent("5");
  int asked = 0;
  // The predicate is consulted for the permanent speaker too, hence two calls, but its answer does
  // not remove speaker 5 while protection is on.
  manager.removeSpeakers([&](const Speaker&) {
    ++asked;
    return true;
  });
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(manager.speakerIds(), (std::vector<std::string>{"5"}));
  manager.removeSpeakers([](const Speaker&) { return true; }, false);
  EXPECT_EQ(manager.speakerCount(), 0);
}

// An upsert treats existing and new ids differently: an existing record takes the vector unscaled
// and keeps its name, whereas a new one is normalised and named after its id.
TEST(SpeakerManager, UpsertsAndResets) {
  SpeakerManager manager = makeManager();
  for (int i = 0; i < 12; ++i) manager.assignSpeaker(axisEmbedding(static_cast<std::size_t>(i)), 2.0f);
  manager.upsertSpeaker("5", axisEmbedding(100, 2.0f), 1.0f, {}, 3, std::nullopt, std::nullopt, false);
  // Updating the existing 5 must not pull the counter back: twelve speakers were created, so the
  // next is 13.
  EXPECT_EQ(manager.assignSpeaker(axisEmbedding(101), 2.0f)->id(), "13");
  // An existing speaker takes the embedding exactly as given and stays permanent.
  manager.markSpeakerAsPermanent("5");
  manager.upsertSpeaker("5", axisEmbedding(100, 2.0f), 1.0f, {}, 3, std::nullopt, std::nullopt, false);
  const auto five = manager.getSpeaker("5");
  EXPECT_EQ(five->currentEmbedding(), axisEmbedding(100, 2.0f));
  EXPECT_TRUE(five->isPermanent());
  // The count is replaced, not added to: two upserts with 3 leave it at 3.
  EXPECT_EQ(five->updateCount(), 3);
  EXPECT_EQ(five->name(), "Speaker 5");

  SpeakerManager fresh = makeManager();
  LogCapture log;
  fresh.upsertSpeaker("12", axisEmbedding(0, 3.0f), 1.0f, {}, 1, std::nullopt, std::nullopt, false);
  EXPECT_THAT(logOf(log), ElementsAre("Inserted new speaker: 12"));
  EXPECT_EQ(fresh.getSpeaker("12")->name(), "12");
  EXPECT_EQ(fresh.getSpeaker("12")->currentEmbedding(), axisEmbedding(0));  // a new one is normalised
  // Inserting a numeric id moves the counter past it, from 12 to 13, although ids 1 to 11 were
  // never used.
  EXPECT_EQ(fresh.assignSpeaker(axisEmbedding(1), 2.0f)->id(), "13");
  const Speaker copy("12", "other", axisEmbedding(2), 4.0f);
  fresh.upsertSpeaker(copy);
  EXPECT_EQ(fresh.getSpeaker("12")->name(), "12");  // the name is not passed
  // Duration is replaced as well; adding it to the earlier 1.0 would have given 5.0.
  EXPECT_FLOAT_EQ(fresh.getSpeaker("12")->duration(), 4.0f);

  // Reset keeping the permanent speakers: the next id follows the highest numeric one.
  SpeakerManager kept = makeManager();
  kept.initializeKnownSpeakers({known("4", 0), known("x", 1), known("7", 2)});
  kept.markSpeakerAsPermanent("4");
  kept.markSpeakerAsPermanent("x");
  kept.resetDatabase(true);
  EXPECT_EQ(kept.speakerIds(), (std::vector<std::string>{"4", "x"}));
  // The dropped 7 no longer counts and "x" is not a number, so 4 is the highest and 5 comes next.
  EXPECT_EQ(kept.assignSpeaker(axisEmbedding(9), 2.0f)->id(), "5");
  kept.resetDatabase(false);
  EXPECT_EQ(kept.speakerCount(), 0);
  EXPECT_EQ(kept.assignSpeaker(axisEmbedding(9), 2.0f)->id(), "1");
}

TEST(SpeakerManager, OrdersSegmentsAndStatistics) {
  SpeakerManager manager = makeManager();
  for (int i = 0; i < 10; ++i) manager.assignSpeaker(axisEmbedding(static_cast<std::size_t>(i)), 2.0f);
  manager.removeSpeakers([](const Speaker& s) { return s.id() != "1" && s.id() != "2" && s.id() != "10"; });
  // Ids are compared as strings, which puts "10" between "1" and "2".
  EXPECT_EQ(manager.speakerIds(), (std::vector<std::string>{"1", "10", "2"}));
  EXPECT_EQ(manager.sortedSpeakerIds(), manager.speakerIds());
  ASSERT_EQ(manager.speakerList().size(), 3u);
  EXPECT_EQ(manager.speakers().size(), 3u);

  const auto one = manager.getSpeaker("1");
  const auto two = manager.getSpeaker("2");
  // A speaker created by assignment starts with one history entry, and its segment id is the
  // handle for moving that entry.
  const Uuid segment = one->rawEmbeddings()[0].segmentId();
  const auto oneMain = one->currentEmbedding();
  const auto twoMain = two->currentEmbedding();
  LogCapture log;
  // The entry moves from speaker 1 to the end of speaker 2's history. Neither main embedding is
  // recomputed, so both must equal the copies taken before the call.
  EXPECT_TRUE(manager.reassignSegment(segment, "1", "2"));
  EXPECT_TRUE(one->rawEmbeddings().empty());
  ASSERT_EQ(two->rawEmbeddings().size(), 2u);
  EXPECT_EQ(two->rawEmbeddings()[1].segmentId(), segment);
  EXPECT_EQ(one->currentEmbedding(), oneMain);
  EXPECT_EQ(two->currentEmbedding(), twoMain);
  EXPECT_FALSE(manager.reassignSegment(segment, "1", "2"));
  // The segment is no longer in speaker 1 either, yet the log names the missing speaker: both
  // speakers are looked up before the segment is.
  EXPECT_FALSE(manager.reassignSegment(segment, "1", "9"));
  EXPECT_THAT(logOf(log), ElementsAre("\u2705 Reassigned segment " + segment.uuidString() + " from 1 to 2",
                                      "Segment " + segment.uuidString() + " not found in speaker 1",
                                      "One or both speakers not found: from=1, to=9"));

  SpeakerManager stats = makeManager();
  EXPECT_EQ(stats.globalStatistics(), SpeakerManager::GlobalStatistics{});
  stats.upsertSpeaker("1", axisEmbedding(0), 1.5f, {}, 30, std::nullopt, std::nullopt, false);
  stats.upsertSpeaker("2", axisEmbedding(1), 2.0f,
                      {RawEmbedding(Uuid::random(), axisEmbedding(1), SpeakerClock::now())}, 10, std::nullopt,
                      std::nullopt, false);
  // The two upserts logged insertions of their own, which would break the exact comparison of the
  // statistics message.
  log.reset();
  const auto global = stats.globalStatistics();
  EXPECT_EQ(global.speakerCount, 2);
  EXPECT_FLOAT_EQ(global.totalDuration, 3.5f);
  // The returned value is capped at 1.0, while the log line below shows the figure before capping.
  EXPECT_FLOAT_EQ(global.averageConfidence, 1.0f);  // 2.00 before the cap
  EXPECT_EQ(global.speakersWithHistory, 1);
  EXPECT_THAT(logOf(log),
              ElementsAre("Global stats - Speakers: 2, Duration: 3.5s, Avg confidence: 2.00, With history: 1"));
}

// Assignments, reads and curation from several threads at once (run under
// ThreadSanitizer by scripts/test-tsan).
TEST(SpeakerManager, ConcurrentUse) {
  SpeakerManager manager = makeManager();
  // Written by this thread and polled by two others, so a plain bool would itself be a data race.
  std::atomic<bool> done = false;
  std::thread reader([&] {
    while (!done) {
      // The list hands out shared records, so the embedding is read while the main thread may be
      // refining the same speaker.
      for (const auto& s : manager.speakerList()) (void)s->currentEmbedding();
      (void)manager.findSpeaker(axisEmbedding(0));
      (void)manager.findMergeablePairs();
    }
  });
  std::thread curator([&] {
    while (!done) {
      manager.setSpeakerThreshold(0.84f);
      // Walks the database without removing anyone: each of the four voices collects 75 * 2 = 150
      // seconds, well below 1000. A lower limit could delete speakers midway and upset the final
      // count.
      manager.removeSpeakers([](const Speaker& s) { return s.duration() > 1000; });
    }
  });
  // Each voice is 0.05 from its own axis, a cosine of 0.95. Through their common lean towards axis
  // 10 two voices share only about 0.0975, so they stay roughly 0.90 apart, above 0.84, and form
  // four speakers.
  for (int i = 0; i < 300; ++i) manager.assignSpeaker(tilted(static_cast<std::size_t>(i % 4), 10, 0.05f), 2.0f);
  // Must come before the joins, since both loops run until they see it.
  done = true;
  reader.join();
  curator.join();
  EXPECT_EQ(manager.speakerCount(), 4);
}
