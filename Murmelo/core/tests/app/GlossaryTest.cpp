// The glossary: applying entries to transcripts, editing and the stored form,
// and the Services command that opens the popup.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "murmelo/defaults/DefaultsKeys.hpp"
#include "murmelo/glossary/GlossaryServiceProvider.hpp"
#include "murmelo/glossary/GlossarySettings.hpp"
#include "murmelo/testing/FakeSystemServices.hpp"
#include "murmelo/testing/ManualMainQueue.hpp"
#include "murmelo/testing/MemoryUserDefaults.hpp"
#include "support/LogCapture.hpp"

using namespace murmelo;
using namespace murmelo::testing;
using ::testing::ElementsAre;
namespace keys = murmelo::defaults_keys;

namespace {

// Each test gets its own in-memory settings store, and the GlossarySettings objects built on it
// hold the live list while stored() shows the raw bytes behind it. Comparing the two separates
// what changed in memory from what was written, which matters when a write fails or is skipped.
// The services tests put a provider and a fake popup in front of the same settings.
class GlossaryTest : public ::testing::Test {
 protected:
  // Hands the entries straight to the constructor, each with a fresh id, so they bypass the
  // trimming and blank check of addOrUpdate. That is how the table below can hold entries such as
  // two spaces.
  GlossarySettings with(std::vector<std::pair<std::string, std::string>> pairs) {
    std::vector<GlossaryEntry> entries;
    for (auto& [heard, correct] : pairs) entries.push_back({Uuid::random(), heard, correct});
    return GlossarySettings(defaults_, std::move(entries));
  }
  std::string stored() const {
    const auto data = defaults_.dataValue(keys::kGlossaryEntries);
    return data ? std::string(data->begin(), data->end()) : std::string("<none>");
  }

  // Members are built in declaration order, and each one below takes the one above it: the queue
  // needs the clock, the defaults need the queue. Keep this order.
  FakeClock clock_;
  ManualMainQueue queue_{clock_};
  MemoryUserDefaults defaults_{queue_};
};

// A replacement is capitalised at the start of the text and after a sentence mark with a space,
// but not after a comma, a bracket or a line break. In "really? colour\n\n colour" the first match
// becomes "Color" and the second stays "color".
TEST_F(GlossaryTest, AppliesWholeWordsIgnoringCaseAndCapitalisesAtSentenceStarts) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> entries;
    std::string text;
    std::string expected;
  };
  // The "A+" row shows how a word edge works after a symbol: an edge lies between "+" and "b", so
  // "A+b" matches, but there is none between "+" and a space, so the later "A+" stay. In the
  // "strasse" row the first letter of the correct text upper-cases to two letters, giving "SSe" at
  // the start only. In the chained row the second entry matches what the first one produced.
  const std::vector<Case> cases = {
      {{{"colour", "color"}}, "Colour is fine. colour!", "Color is fine. Color!"},
      {{{"colour", "color"}}, "the colour, colour", "the color, color"},
      {{{"colour", "color"}}, "(colour)", "(color)"},
      {{{"colour", "color"}}, "colours and watercolour", "colours and watercolour"},
      {{{"colour", "color"}}, "really? colour\n\n colour", "really? Color\n\n color"},
      {{{"colour", "color"}}, " \n colour", " \n Color"},                    // only spaces before it
      {{{"colour", "color"}}, "\U0001F600 colour", "\U0001F600 color"},      // an emoji is no sentence end
      {{{"c.a", "X"}}, "c.a cba", "X cba"},                                  // metacharacters are literal
      {{{"A+", "top"}}, "an A+b, A+ A+", "an topb, A+ A+"},                  // needs a word character after it
      {{{"strasse", "\u00dfe"}}, "strasse and strasse", "SSe and \u00dfe"},  // full upper-casing of the first
      {{{"a b", "c"}, {"c", "d"}}, "a b", "D"},                              // entries chain, in order
      {{{"teh", "the"}}, "TEH end", "The end"},                              // the correct text as stored
      {{{"  ", "x"}, {"y", " "}}, "  y  ", "  y  "},                         // blank entries are skipped
      {{}, "untouched", "untouched"},
      {{{"caf\u00e9", "coffee"}}, "Caf\u00c9 ok", "Coffee ok"},  // non-ASCII case folding
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(with(c.entries).apply(c.text), c.expected);
  }
}

TEST_F(GlossaryTest, AddOrUpdateTrimsAndUpdatesTheEntryWithTheSameHeardForm) {
  vocalith::testsupport::LogCapture log;
  GlossarySettings glossary(defaults_);
  const auto added = glossary.addOrUpdate("  Colour ", " color");
  ASSERT_TRUE(added);
  EXPECT_EQ(added->heard, "Colour");
  EXPECT_EQ(added->correct, "color");
  glossary.addOrUpdate("teh", "the");
  // The heard form is matched ignoring case, so "COLOUR" finds "Colour". The entry keeps its id
  // and its place at index 0, while both texts take the new spelling.
  const auto updated = glossary.addOrUpdate("COLOUR", "colour");
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->id, added->id);
  ASSERT_EQ(glossary.entries.get().size(), 2u);
  EXPECT_EQ(glossary.entries.get()[0], (GlossaryEntry{added->id, "COLOUR", "colour"}));
  // ElementsAre demands exactly two lines, so the update in between must log nothing in this
  // category.
  EXPECT_THAT(log.messages("glossary"),
              ElementsAre("added glossary entry id=" + added->id.string(),
                          "added glossary entry id=" + glossary.entries.get()[1].id.string()));

  // Blank input is refused on either side, after trimming. The write count shows that a refusal
  // doesn't touch the store, which the return value alone would not.
  const std::size_t writes = defaults_.writes();
  EXPECT_EQ(glossary.addOrUpdate("word", " \n"), std::nullopt);
  EXPECT_EQ(glossary.addOrUpdate("", "word"), std::nullopt);
  EXPECT_EQ(defaults_.writes(), writes);
}

TEST_F(GlossaryTest, UpdateAndRemovePersistAsTheyShould) {
  GlossarySettings glossary(defaults_);
  const auto entry = *glossary.addOrUpdate("teh", "the");
  // Unlike addOrUpdate, update neither trims nor refuses a blank text, so a row can be blank while
  // it is being edited.
  glossary.update({entry.id, " ", "the"});  // stored as given; then skipped by apply
  EXPECT_EQ(glossary.entries.get()[0].heard, " ");
  EXPECT_EQ(glossary.apply("teh"), "teh");

  std::size_t writes = defaults_.writes();
  glossary.update({Uuid::random(), "x", "y"});  // unknown id: ignored, nothing written
  EXPECT_EQ(defaults_.writes(), writes);
  glossary.remove(Uuid::random());  // no such entry: written all the same
  EXPECT_EQ(defaults_.writes(), writes + 1);
  glossary.remove(entry.id);
  EXPECT_TRUE(glossary.entries.get().empty());
  // Removing the last entry stores an empty list and leaves the key in place.
  EXPECT_EQ(stored(), "[]");
}

TEST_F(GlossaryTest, TheStoredFormRoundTripsAndBadDataLeavesTheEntriesAlone) {
  GlossarySettings glossary(defaults_);
  const auto entry = *glossary.addOrUpdate("teh", "the \"quoted\"");
  // The whole string is compared, so the order of the fields, the absence of spaces and the
  // escaping of quotes are all part of the stored form.
  EXPECT_EQ(stored(), "[{\"id\":\"" + entry.id.string() + "\",\"heard\":\"teh\",\"correct\":\"the \\\"quoted\\\"\"}]");
  GlossarySettings reloaded(defaults_);
  reloaded.load();
  EXPECT_EQ(reloaded.entries.get(), glossary.entries.get());

  // Reading is looser than writing: the fields may come in another order, an unknown field is
  // ignored and the id may be lower-case. The id is upper-case once it has been read.
  const std::string lowercaseId =
      R"([{"correct":"b","heard":"a","id":"0f3c1a2b-4d5e-4f60-8a7b-9c0d1e2f3a4b","extra":1}])";
  defaults_.set(keys::kGlossaryEntries, Bytes(lowercaseId.begin(), lowercaseId.end()));
  reloaded.load();
  ASSERT_EQ(reloaded.entries.get().size(), 1u);
  EXPECT_EQ(reloaded.entries.get()[0].id.string(), "0F3C1A2B-4D5E-4F60-8A7B-9C0D1E2F3A4B");

  // The second text is valid JSON, but a single object and not a list. Both must leave the one
  // entry loaded above in place.
  const std::vector<std::string> unreadable = {
      "not json",
      R"({"id":"0F3C1A2B-4D5E-4F60-8A7B-9C0D1E2F3A4B","heard":"a","correct":"b"})",
  };
  for (const std::string& bad : unreadable) {
    SCOPED_TRACE(bad);
    defaults_.set(keys::kGlossaryEntries, Bytes(bad.begin(), bad.end()));
    reloaded.load();
    EXPECT_EQ(reloaded.entries.get().size(), 1u);
  }
  // Text is not data: not read.
  defaults_.set(keys::kGlossaryEntries, std::string("[]"));
  // Had the string "[]" been read, the list would now be empty. A size of 1 shows that the stored
  // type is checked before the content.
  reloaded.load();
  EXPECT_EQ(reloaded.entries.get().size(), 1u);
}

// Each case puts one damaged entry in a list with two good ones and follows it through load, a
// failed write, a successful write and one more write. The order matters, because the later counts
// include what the earlier steps left in memory.
TEST_F(GlossaryTest, OneBadEntryCostsOnlyItselfAndTheStoredListIsKeptAsideBeforeTheNextWrite) {
  // In most cases the damage sits between these two, so finding "adn" shows that reading resumed
  // after it.
  const std::string first = R"({"id":"0F3C1A2B-4D5E-4F60-8A7B-9C0D1E2F3A4B","heard":"teh","correct":"the"})";
  const std::string last = R"({"id":"1F3C1A2B-4D5E-4F60-8A7B-9C0D1E2F3A4B","heard":"adn","correct":"and"})";
  // 300 nested lists, well over the limit of 128 levels named in the expected message.
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  struct Case {
    std::string list;
    std::string problem;
  };
  // The number in each message is the position in the stored list, counted from 1, so damage after
  // both good entries is #3. The texts are raw literals: \xFF stays a backslash, an x and two
  // letters, which is an escape JSON doesn't have, not a byte of 0xFF.
  const std::vector<Case> cases = {
      {"[" + first + R"(,{"id":"not a uuid","heard":"a","correct":"b"},)" + last + "]",
       "skipped stored glossary entry #2: \"id\" is not a UUID: \"not a uuid\""},
      {"[" + first + R"(,{"id":"2F3C1A2B-4D5E-4F60-8A7B-9C0D1E2F3A4B","heard":"a\xFF","correct":"b"},)" + last + "]",
       "skipped stored glossary entry #2: not valid JSON"},
      {"[" + first + R"(,{"id":"2F3C1A2B-4D5E-4F60-8A7B-9C0D1E2F3A4B","heard":"a"},)" + last + "]",
       "skipped stored glossary entry #2: missing \"correct\""},
      {"[" + first + "," + deep + "," + last + "]",
       "skipped stored glossary entry #2: nested more than 128 levels deep"},
      {"[" + first + "," + last + R"(,{"id":"2F3C1A2B-4D5E)", "skipped stored glossary entry #3: not valid JSON"},
      {"[" + first + R"(,{"id":"2F3C1A2B-4D5E-4F60-8A7B-9C0D1E2F3A4B","heard":"a","correct":"b","n":1e400},)" + last +
           "]",
       "skipped stored glossary entry #2: holds a number too large to read"},
      // Damage that hides where the entry ends costs the entries after it nothing.
      {"[" + first + R"(,{"id":"2F3C1A2B-4D5E-4F60-8A7B-9C0D1E2F3A4B","heard":"a","correct":"b",)" + last + "]",
       "skipped stored glossary entry #2: not valid JSON"},
      {"[" + first + R"(,{"id":"2F3C1A2B-4D5E-4F60-8A7B-9C0D1E2F3A4B","heard":"a,"correct":"b"},)" + last + "]",
       "skipped stored glossary entry #2: not valid JSON"},
      {"[" + first + R"(,{"id":"2F3C1A2B-4D5E-4F60-8A7B-9C0D1E2F3A4B","heard":"a","correct":"b},)" + last + "]",
       "skipped stored glossary entry #2: not valid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.problem);
    // A store of its own for each case: the copy kept aside by one case would otherwise add to the
    // key count of the next.
    MemoryUserDefaults defaults(queue_);
    const Bytes original(c.list.begin(), c.list.end());
    defaults.set(keys::kGlossaryEntries, original);
    vocalith::testsupport::LogCapture log;
    GlossarySettings glossary(defaults);
    glossary.load();
    ASSERT_EQ(glossary.entries.get().size(), 2u);
    EXPECT_EQ(glossary.entries.get()[0].heard, "teh");
    EXPECT_EQ(glossary.entries.get()[1].heard, "adn");
    ASSERT_FALSE(log.messages("glossary").empty());
    // Only the start is compared, so the line may go on with further detail. It must be the first
    // line of the category.
    EXPECT_THAT(log.messages("glossary")[0], ::testing::StartsWith(c.problem));

    // A write that cannot keep the original aside writes nothing.
    defaults.failNextWrite();
    // The injected failure hits the first write, which is the copy and not the list. Because the
    // list is written only after the copy is kept, the original bytes are still there.
    glossary.addOrUpdate("recieve", "receive");
    EXPECT_EQ(defaults.dataValue(keys::kGlossaryEntries), original);

    glossary.addOrUpdate("wierd", "weird");
    const auto stored = GlossarySettings::decode(*defaults.dataValue(keys::kGlossaryEntries));
    ASSERT_TRUE(stored);
    // Four entries: "teh" and "adn" from the load, "recieve", which stayed in memory although its
    // write failed, and "wierd".
    EXPECT_EQ(stored->size(), 4u);
    const std::vector<std::string> storedKeys = defaults.keys();
    ASSERT_EQ(storedKeys.size(), 2u);
    // This relies on keys() giving the list's own key first. With the other order the prefix check
    // below fails, as the list's key has no ".damaged-" part.
    const std::string& aside = storedKeys[1];
    EXPECT_THAT(aside, ::testing::StartsWith(std::string(keys::kGlossaryEntries) + ".damaged-"));
    // The copy is the stored data byte for byte, damage included, not a cleaned-up list written
    // out again.
    EXPECT_EQ(defaults.dataValue(aside), original);
    EXPECT_THAT(log.messages("glossary"),
                ::testing::Contains("kept the stored glossary that could not be read in full as " + aside));

    // Kept once: later writes go straight to the list.
    glossary.addOrUpdate("thier", "their");
    EXPECT_EQ(defaults.keys().size(), 2u);
  }
  // Two entries run together, with no comma between them, are both read.
  const std::string runTogether = "[" + first + last + "]";
  const auto decoded = GlossarySettings::decode(Bytes(runTogether.begin(), runTogether.end()));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->size(), 2u);
}

TEST_F(GlossaryTest, AStoredListThatLoadDidNotFindIsKeptAsideBeforeTheFirstWrite) {
  // As when the settings file could not be read at start and can be later.
  vocalith::testsupport::LogCapture log;
  GlossarySettings glossary(defaults_);
  // Nothing is stored yet, so the load finds no list. The one set just below reaches the store
  // without these settings knowing of it.
  glossary.load();
  const std::string list = R"([{"id":"0F3C1A2B-4D5E-4F60-8A7B-9C0D1E2F3A4B","heard":"teh","correct":"the"}])";
  defaults_.set(keys::kGlossaryEntries, Bytes(list.begin(), list.end()));
  glossary.addOrUpdate("adn", "and");
  const std::vector<std::string> storedKeys = defaults_.keys();
  // The list's own key and one copy. Without the copy, the write of "adn" would have replaced
  // "teh" for good.
  ASSERT_EQ(storedKeys.size(), 2u);
  EXPECT_EQ(defaults_.dataValue(storedKeys[1]), Bytes(list.begin(), list.end()));
  EXPECT_THAT(log.messages("glossary"),
              ::testing::Contains("kept the stored glossary that had not been read as " + storedKeys[1]));
  // What it wrote itself it knows: later writes go straight to the list.
  glossary.addOrUpdate("wierd", "weird");
  EXPECT_EQ(defaults_.keys().size(), 2u);
}

TEST_F(GlossaryTest, AFailedWriteIsLoggedAndTheChangeStaysInMemory) {
  vocalith::testsupport::LogCapture log;
  GlossarySettings glossary(defaults_);
  defaults_.failNextWrite();
  // The call still returns the entry when its write fails, so the return value says that the text
  // was accepted, not that it was saved.
  ASSERT_TRUE(glossary.addOrUpdate("teh", "the"));
  EXPECT_EQ(glossary.entries.get().size(), 1u);
  EXPECT_EQ(stored(), "<none>");
  // Index 0 means that the failure is logged ahead of anything else about this entry.
  EXPECT_EQ(log.messages("glossary")[0],
            "failed to persist glossary: The settings could not be saved: a test asked for it");
  // Text that is not UTF-8 cannot be encoded.
  glossary.update({glossary.entries.get()[0].id, "te\xFFh", "the"});
  EXPECT_THAT(log.messages("glossary").back(), ::testing::StartsWith("failed to persist glossary: "));
}

TEST_F(GlossaryTest, EntriesNotifyOnlyOnRealChanges) {
  GlossarySettings glossary(defaults_);
  int notices = 0;
  Subscription s = glossary.entries.observe([&](const auto&) { ++notices; });
  const auto entry = *glossary.addOrUpdate("teh", "the");
  glossary.addOrUpdate("teh", "the");  // the same texts again
  glossary.update(entry);
  // The one notice is for the first add. Registering the observer gives none, and neither does
  // writing back equal texts or an equal entry.
  EXPECT_EQ(notices, 1);
}

TEST_F(GlossaryTest, TheServicesCommandOpensThePopupWithTheTrimmedSelection) {
  vocalith::testsupport::LogCapture log;
  GlossarySettings glossary(defaults_);
  FakeGlossaryPopup popup;
  GlossaryServiceProvider provider(glossary, popup);
  // A null result means that there is no error to report, not that the popup opened: the blank
  // selection below also returns null but shows nothing.
  EXPECT_EQ(provider.addToGlossary(std::string("  teh \n")), std::nullopt);
  EXPECT_EQ(provider.addToGlossary(std::string(" \t")), std::nullopt);
  EXPECT_EQ(provider.addToGlossary(std::nullopt), "No text was provided.");
  // Counted as 3 in the log because an e with a combining accent is one character to the reader,
  // though the text has four code points and six bytes. The popup gets it unchanged, with the two
  // ways of writing the accented letter kept apart.
  EXPECT_EQ(provider.addToGlossary(std::string("e\u0301t\u00e9")), std::nullopt);
  EXPECT_THAT(popup.shown, ElementsAre("teh", "e\u0301t\u00e9"));
  EXPECT_EQ(popup.lastGlossary, &glossary);
  EXPECT_THAT(log.messages("glossary.service"),
              ElementsAre("service invoked chars=3", "service invoked with empty selection; ignoring",
                          "service invoked with no string on pasteboard", "service invoked chars=3"));
}

// The popup's heard field holds 32,767 UTF-16 units: a longer selection is
// refused with a message, never cut short without a word.
TEST_F(GlossaryTest, ASelectionOverTheBoundIsRefusedWithAMessage) {
  GlossarySettings glossary(defaults_);
  FakeGlossaryPopup popup;
  GlossaryServiceProvider provider(glossary, popup);
  const std::string atBound(kMaxGlossarySelection, 'a');
  // The bound applies after trimming: with the space and the line break this is 32,769 characters,
  // yet it is accepted.
  EXPECT_EQ(provider.addToGlossary(" " + atBound + "\n"), std::nullopt);
  ASSERT_EQ(popup.shown.size(), 1u);
  EXPECT_EQ(popup.shown[0], atBound);
  const std::string refused =
      "The selection is too long for the glossary: it takes up to 32,767 characters, where an emoji or another rare "
      "character counts as two. Select the word or phrase that was misheard.";
  EXPECT_EQ(provider.addToGlossary(atBound + "a"), refused);
  EXPECT_EQ(provider.addToGlossary(std::string(10 << 20, 'x')), refused);
  // A character beyond the basic plane takes two units: 16,384 of them are over.
  std::string astral;
  // 16,384 emoji take 32,768 units, one more than the bound, although they are far fewer
  // characters than it allows.
  for (int i = 0; i < 16384; ++i) astral += "\U0001F600";
  EXPECT_EQ(provider.addToGlossary(astral), refused);
  // Each of these emoji is four bytes in UTF-8, so this drops exactly one. The remaining 16,383
  // take 32,766 units and fit.
  EXPECT_EQ(provider.addToGlossary(astral.substr(4)), std::nullopt);
  EXPECT_EQ(popup.shown.size(), 2u);
  // The provider only opens the popup; even an accepted selection adds no entry by itself.
  EXPECT_TRUE(glossary.entries.get().empty());
}

}  // namespace
