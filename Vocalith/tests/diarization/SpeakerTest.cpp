// Speaker records: refinement, the bounded history, merges, snapshots and
// the keyed JSON forms.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "diarization/DiarizationSupport.hpp"
#include "vocalith/diarization/Speaker.hpp"
#include "vocalith/foundation/DecodingError.hpp"

using namespace vocalith;
using namespace vocalith::diartest;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::FloatNear;
using ::testing::Pointwise;

namespace {

// Reduces a history to its ids in order. The ids are random, so comparing two such lists checks
// both which entries are present and how they are arranged.
std::vector<Uuid> segmentIds(const std::vector<RawEmbedding>& history) {
  std::vector<Uuid> ids;
  for (const auto& raw : history) ids.push_back(raw.segmentId());
  return ids;
}

// A history of `count` entries along axis `axis`, timestamps from `first` one second apart.
std::vector<RawEmbedding> history(std::size_t count, std::size_t axis, SpeakerTime first) {
  std::vector<RawEmbedding> out;
  for (std::size_t i = 0; i < count; ++i) {
    // Entries come out oldest first, which the merge test relies on to tell a kept order from a
    // sorted one.
    out.emplace_back(Uuid::random(), axisEmbedding(axis), first + std::chrono::seconds(static_cast<int>(i)));
  }
  return out;
}

}  // namespace

// The vector (3, 4) has length 5 and becomes (0.6, 0.8). An all-zero vector comes back unchanged;
// dividing by its length would give NaN, which never compares equal.
TEST(L2Normalized, Cases) {
  EXPECT_THAT(l2Normalized(std::vector<float>{3, 4}), Pointwise(FloatNear(1e-6f), std::vector<float>{0.6f, 0.8f}));
  EXPECT_TRUE(l2Normalized(std::vector<float>{}).empty());
  EXPECT_EQ(l2Normalized(std::vector<float>{0, 0}), (std::vector<float>{0, 0}));
}

// Without an id a UUID is generated, and without a name the id is used in its place. The embedding
// (0, 2) is normalised to (0, 1), and both timestamps hold the same instant.
TEST(Speaker, ConstructionDefaults) {
  const Speaker unnamed(std::nullopt, std::nullopt, std::vector<float>{0, 2}, 1.5f);
  EXPECT_EQ(Uuid::parse(unnamed.id()).has_value(), true);
  EXPECT_EQ(unnamed.name(), unnamed.id());
  EXPECT_EQ(unnamed.currentEmbedding(), (std::vector<float>{0, 1}));
  EXPECT_EQ(unnamed.createdAt(), unnamed.updatedAt());
  EXPECT_EQ(unnamed.updateCount(), 1);
  EXPECT_TRUE(unnamed.rawEmbeddings().empty());
  EXPECT_FALSE(unnamed.isPermanent());
  // Equal by id alone.
  EXPECT_EQ(Speaker("7", "Ada", axisEmbedding(0), 1), Speaker("7", "Bo", axisEmbedding(1), 2));
}

// An update with too little energy is ignored as a whole: no history entry, no added duration and
// no raised count. An accepted one is normalised, stored and blended into the main embedding.
TEST(Speaker, RefinementAndTheEnergyFloor) {
  Speaker speaker("1", std::nullopt, axisEmbedding(0), 2.0f);
  // At or below the floor: nothing changes.
  speaker.updateMainEmbedding(axisEmbedding(1, 0.05f), Uuid::random(), 3.0f, 0.9f);
  speaker.updateMainEmbedding(std::vector<float>(256, 0.0f), Uuid::random(), 3.0f, 0.9f);
  EXPECT_TRUE(speaker.rawEmbeddings().empty());
  EXPECT_FLOAT_EQ(speaker.duration(), 2.0f);
  EXPECT_EQ(speaker.updateCount(), 1);

  const Uuid segment = Uuid::random();
  // Length 5 clears the floor, and the stored entry is compared with the unit axis, so scaling
  // happens before it enters the history. The duration becomes 2 + 3 = 5.
  speaker.updateMainEmbedding(axisEmbedding(1, 5.0f), segment, 3.0f, 0.9f);
  ASSERT_EQ(speaker.rawEmbeddings().size(), 1u);
  EXPECT_EQ(speaker.rawEmbeddings()[0].segmentId(), segment);
  EXPECT_EQ(speaker.rawEmbeddings()[0].embedding(), axisEmbedding(1));
  // The history's mean is the new axis; the moving average keeps it there.
  EXPECT_THAT(speaker.currentEmbedding(), Pointwise(FloatNear(1e-6f), axisEmbedding(1)));
  EXPECT_FLOAT_EQ(speaker.duration(), 5.0f);
  EXPECT_EQ(speaker.updateCount(), 2);

  speaker.updateMainEmbedding(axisEmbedding(0), Uuid::random(), 1.0f, 0.9f);
  // Mean of the two axes, then 0.9 of it and 0.1 of axis 0: more axis 0 than axis 1.
  const auto main = speaker.currentEmbedding();
  // The mean alone would weigh both axes equally; the 0.1 share of the new sample tips the balance
  // towards axis 0.
  EXPECT_GT(main[0], main[1]);
  // The other components are zero, so these two squares make up the whole length and show that the
  // blend is normalised again.
  EXPECT_NEAR(main[0] * main[0] + main[1] * main[1], 1.0f, 1e-5f);
}

// The history holds at most 50 entries, so adding 51 drops entry 0 and leaves entries 1 to 50 in
// their order.
TEST(Speaker, HistoryBoundAndRemoval) {
  Speaker speaker("1", std::nullopt, axisEmbedding(0), 1.0f);
  const auto entries = history(51, 0, SpeakerClock::now());
  for (const auto& raw : entries) speaker.addRawEmbedding(raw);
  const auto kept = speaker.rawEmbeddings();
  ASSERT_EQ(kept.size(), 50u);
  EXPECT_EQ(kept.front().segmentId(), entries[1].segmentId());  // the front one was dropped
  EXPECT_EQ(kept.back().segmentId(), entries[50].segmentId());

  Speaker single("2", std::nullopt, axisEmbedding(3), 1.0f);
  const auto only = RawEmbedding(Uuid::random(), axisEmbedding(4), SpeakerClock::now());
  single.addRawEmbedding(only);
  const auto before = single.currentEmbedding();
  // An unknown segment yields nullopt, while a known one is handed back to the caller.
  EXPECT_EQ(single.removeRawEmbedding(Uuid::random()), std::nullopt);
  EXPECT_EQ(single.removeRawEmbedding(only.segmentId()), only);
  EXPECT_TRUE(single.rawEmbeddings().empty());
  // Removing the last entry leaves nothing to average, so the main embedding stays as it was
  // instead of being cleared.
  EXPECT_EQ(single.currentEmbedding(), before);
}

// The merged history follows one of two paths. Above 50 entries it is sorted by time and the
// newest 50 are kept; with 30 entries it is simply joined without sorting.
TEST(Speaker, Merges) {
  const SpeakerTime t0 = SpeakerClock::now();
  // 30 + 30 interleaved in time: the 50 newest, newest first.
  {
    Speaker a("1", "A", axisEmbedding(0), 2.0f);
    Speaker b("2", "B", axisEmbedding(1), 3.0f);
    std::vector<RawEmbedding> ha, hb;
    // One history takes the even seconds 0 to 58 and the other the odd seconds 1 to 59. The 50
    // newest of these 60 entries run from 59 down to 10, and no two timestamps are equal, so the
    // strict order check can hold.
    for (int i = 0; i < 30; ++i) {
      ha.emplace_back(Uuid::random(), axisEmbedding(0), t0 + std::chrono::seconds(2 * i));
      hb.emplace_back(Uuid::random(), axisEmbedding(1), t0 + std::chrono::seconds(2 * i + 1));
    }
    a.setRawEmbeddings(ha);
    b.setRawEmbeddings(hb);
    b.setUpdateCount(4);
    a.mergeWith(b, "Both");
    const auto merged = a.rawEmbeddings();
    ASSERT_EQ(merged.size(), 50u);
    for (std::size_t i = 1; i < merged.size(); ++i) EXPECT_GT(merged[i - 1].timestamp(), merged[i].timestamp());
    EXPECT_EQ(merged.front().timestamp(), t0 + 59s);
    EXPECT_EQ(merged.back().timestamp(), t0 + 10s);
    EXPECT_EQ(a.name(), "Both");
    EXPECT_FLOAT_EQ(a.duration(), 5.0f);
    // Update counts add up, 1 + 4 = 5, as do the durations, 2 + 3 = 5.
    EXPECT_EQ(a.updateCount(), 5);
    EXPECT_EQ(b.rawEmbeddings().size(), 30u);  // the other speaker is not changed
  }
  // 20 + 10: concatenated, this speaker's first, in their own order (even when older).
  {
    Speaker a("1", "A", axisEmbedding(0), 1.0f);
    Speaker b("2", "B", axisEmbedding(1), 1.0f);
    // This speaker's entries are 100 seconds newer but are expected first, so sorting by ascending
    // time would fail the check, and newest first would reverse them.
    const auto ha = history(20, 0, t0 + 100s);
    const auto hb = history(10, 1, t0);
    a.setRawEmbeddings(ha);
    b.setRawEmbeddings(hb);
    a.mergeWith(b);
    auto expected = segmentIds(ha);
    for (const auto& id : segmentIds(hb)) expected.push_back(id);
    EXPECT_EQ(segmentIds(a.rawEmbeddings()), expected);
    EXPECT_EQ(a.name(), "A");
    // Recomputed from the history: 20 on axis 0, 10 on axis 1.
    const auto main = a.currentEmbedding();
    // Normalising scales both components alike, so the 20 to 10 proportion survives as a ratio of
    // 2.
    EXPECT_NEAR(main[0] / main[1], 2.0f, 1e-5f);
  }
}

// A snapshot carries a 64-bit integer id. Text that parses completely as one, sign included, is
// used directly; the rest, such as one past the maximum, a lone sign or a fraction, falls back to
// a hash that is not negative.
TEST(Speaker, Snapshots) {
  struct Case {
    std::string id;
    std::optional<std::int64_t> expected;  // none: any non-negative hash
  };
  const std::vector<Case> cases = {
      {"12", 12},
      {"+7", 7},
      {"-3", -3},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775808", std::nullopt},
      {"alice", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"1.5", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const SendableSpeaker snapshot = Speaker(c.id, "n", axisEmbedding(0), 1.0f).toSendable();
    if (c.expected) {
      EXPECT_EQ(snapshot.id, *c.expected);
    } else {
      EXPECT_GE(snapshot.id, 0);
    }
  }
  Speaker speaker("4", "", axisEmbedding(2), 3.5f);
  const SendableSpeaker snapshot = speaker.toSendable();
  // An empty name is shown as "Speaker #" followed by the id.
  EXPECT_EQ(snapshot.displayName(), "Speaker #4");
  EXPECT_EQ(snapshot.mainEmbedding, axisEmbedding(2));
  EXPECT_FLOAT_EQ(snapshot.duration, 3.5f);
  EXPECT_EQ(snapshot.createdAt, speaker.createdAt());
  SendableSpeaker renamed = snapshot;
  renamed.name = "Ada";
  EXPECT_EQ(renamed.displayName(), "Ada");
  EXPECT_NE(renamed, snapshot);  // same id, other name
  // Snapshots that differ in name are unequal but hash alike, so the hash must not start to
  // include the name.
  EXPECT_EQ(std::hash<SendableSpeaker>()(renamed), std::hash<SendableSpeaker>()(snapshot));
}

// The output is compared as exact text, so key order, "3.0" for whole floats and all nine
// fractional digits of the timestamps are part of the format.
TEST(Speaker, JsonForms) {
  const SpeakerTime t = SpeakerTime(std::chrono::nanoseconds(1714566896123456789));
  auto speaker = std::make_shared<Speaker>("3", "Ada", axisEmbedding(1), 2.5f, t, t + 1s, true);
  speaker->setRawEmbeddings(
      {RawEmbedding(Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F").value(), std::vector<float>{0, 1}, t)});
  speaker->setCurrentEmbedding({3, 4});  // not unit length: kept as it is
  speaker->setUpdateCount(7);
  const std::string json = speaker->toJson();
  EXPECT_EQ(json, R"({"id":"3","name":"Ada","currentEmbedding":[3.0,4.0],"duration":2.5,)"
                  R"("createdAt":"2024-05-01T12:34:56.123456789Z","updatedAt":"2024-05-01T12:34:57.123456789Z",)"
                  R"("updateCount":7,"rawEmbeddings":[{"segmentId":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F",)"
                  R"("embedding":[0.0,1.0],"timestamp":"2024-05-01T12:34:56.123456789Z"}],"isPermanent":true})");
  const auto read = Speaker::fromJson(json);
  // Writing the parsed speaker again must give the same text, which would show up any field lost
  // or rescaled on reading.
  EXPECT_EQ(read->toJson(), json);
  EXPECT_EQ(read->currentEmbedding(), (std::vector<float>{3, 4}));
  EXPECT_EQ(read->updateCount(), 7);
  EXPECT_TRUE(read->isPermanent());
  EXPECT_EQ(read->createdAt(), t);

  const RawEmbedding raw = speaker->rawEmbeddings()[0];
  EXPECT_EQ(RawEmbedding::fromJson(raw.toJson()), raw);
  // A stored embedding is read as it is, not normalised again.
  EXPECT_EQ(RawEmbedding::fromJson(R"({"segmentId":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","embedding":[3,4],)"
                                   R"("timestamp":"2024-05-01T12:34:56Z"})")
                .embedding(),
            (std::vector<float>{3, 4}));

  // One damaged document: the first occurrence of a fragment in the valid JSON is replaced, and
  // the decoding error must be of the given kind.
  struct Bad {
    std::string from, to;
    DecodingError::Kind kind;
  };
  // The kinds are distinct: a missing key, a number where a bool belongs, text that is not a valid
  // date or UUID, and null for a required value.
  for (const Bad& b : {Bad{R"(,"isPermanent":true)", "", DecodingError::Kind::keyNotFound},
                       Bad{R"("isPermanent":true)", R"("isPermanent":1)", DecodingError::Kind::typeMismatch},
                       Bad{"2024-05-01T12:34:56.123456789Z", "2024-05-01 12:34:56", DecodingError::Kind::dataCorrupted},
                       Bad{"E621E1F8-C36C", "X621E1F8-C36C", DecodingError::Kind::dataCorrupted},
                       Bad{R"("updateCount":7)", R"("updateCount":null)", DecodingError::Kind::valueNotFound}}) {
    std::string text = json;
    // The timestamp occurs twice in the text, and find changes the first, createdAt. If the format
    // changes and a fragment is no longer found, replace throws std::out_of_range, which the
    // handler below does not catch, so the test fails visibly.
    text.replace(text.find(b.from), b.from.size(), b.to);
    try {
      Speaker::fromJson(text);
      // Without this line a damaged document that was read successfully would pass unnoticed.
      ADD_FAILURE() << "read: " << text;
    } catch (const DecodingError& e) {
      EXPECT_EQ(e.kind(), b.kind) << text;
    }
  }
}
