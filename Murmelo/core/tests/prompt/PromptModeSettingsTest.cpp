// The prompt groups: first-run seeding, the stored form read group by group,
// lookups, edits and their change notices.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "murmelo/defaults/DefaultsKeys.hpp"
#include "murmelo/foundation/Text.hpp"
#include "murmelo/prompt/StoredPromptModeSettings.hpp"
#include "murmelo/testing/ManualMainQueue.hpp"
#include "murmelo/testing/MemoryUserDefaults.hpp"
#include "support/LogCapture.hpp"

using namespace murmelo;
using namespace murmelo::testing;
using ::testing::ElementsAre;
namespace keys = murmelo::defaults_keys;

namespace {

// Puts group lists as JSON bytes into in-memory defaults, has StoredPromptModeSettings read them,
// and compares the groups, the stored value and the "promptmode.settings" log lines. An app start
// is load() followed by seedDefaultsIfNeeded(), and the seeding relies on what the load found.
// Reading leaves the stored value alone, while an edit writes the whole list again. A list that
// was not read in full, or not read at all, must therefore be copied to a key of its own before
// the first write replaces it, and several tests follow that copy byte for byte.
class PromptModeSettingsTest : public ::testing::Test {
 protected:
  // Stored as data, not as text: a text value under the same key is not read as groups, even when
  // it holds a valid list.
  void storeText(const std::string& json) { defaults_.set(keys::kPromptModeGroups, Bytes(json.begin(), json.end())); }
  // Gives a null value of size 0 when nothing is stored. The parser throws on broken JSON, so this
  // suits only tests whose stored list is valid.
  nlohmann::json stored() const {
    const auto data = defaults_.dataValue(keys::kPromptModeGroups);
    return data ? nlohmann::json::parse(data->begin(), data->end()) : nlohmann::json();
  }
  // A started settings object, as the app makes it.
  std::unique_ptr<StoredPromptModeSettings> started() {
    auto settings = std::make_unique<StoredPromptModeSettings>(defaults_);
    settings->load();
    // Must come after load(), since groups already loaded are what keep the default group from
    // being added.
    settings->seedDefaultsIfNeeded();
    return settings;
  }
  // The keys the stored groups were kept aside under.
  static std::vector<std::string> keptAside(const MemoryUserDefaults& defaults) {
    std::vector<std::string> aside;
    for (const std::string& key : defaults.keys()) {
      // Matched by prefix because the rest of the key is not fixed here; tests take the full key
      // from this list.
      if (key.starts_with(std::string(keys::kPromptModeGroups) + ".damaged-")) aside.push_back(key);
    }
    return aside;
  }
  // The extra text goes in before the closing brace, so it has to begin with a comma. Some tests
  // damage the result by position: with a 36-character id, index 53 is the G of the name and index
  // 54 its closing quote. Changing this layout means changing those numbers too.
  static std::string group(const std::string& id, const std::string& extra = "") {
    return R"({"id":")" + id + R"(","name":"G","bundleIDs":["a.b"],"prompt":"p")" + extra + "}";
  }

  FakeClock clock_;
  ManualMainQueue queue_{clock_};
  MemoryUserDefaults defaults_{queue_};
  vocalith::testsupport::LogCapture log_;
};

// One id is in upper case and the other in lower case. Ids are written out in upper case, so kIdA
// can be compared as text while kIdB has to be parsed first.
const char* kIdA = "0A1B2C3D-0000-4000-8000-00000000000A";
const char* kIdB = "0a1b2c3d-0000-4000-8000-00000000000b";

// The inner block destroys the first settings object, so the later starts can learn of the group
// only from the defaults.
TEST_F(PromptModeSettingsTest, FirstStartSeedsOneCodingAgentGroupOnlyOnce) {
  {
    const auto settings = started();
    ASSERT_EQ(settings->groups().size(), 1u);
    const PromptModeGroup& g = settings->groups()[0];
    EXPECT_EQ(g.name, "Coding Agent");
    EXPECT_EQ(g.bundleIDs, (std::set<std::string>{"com.apple.Terminal", "com.googlecode.iterm2", "org.gnome.Terminal",
                                                  "org.gnome.Console", "org.kde.konsole", "xfce4-terminal",
                                                  "debian-xterm", "kitty", "Alacritty", "org.wezfurlong.wezterm"}));
    EXPECT_EQ(g.model, PromptModel::opus);
    EXPECT_EQ(g.effort, PromptEffort::high);
    EXPECT_EQ(g.minWordCount, 12);
    // The length in graphemes, the blank line between two paragraphs and the missing final newline
    // together pin the built-in prompt without repeating it.
    EXPECT_EQ(graphemeCount(g.prompt), 319u);
    EXPECT_NE(g.prompt.find("imprecise references.\n\nRewrite the transcript"), std::string::npos);
    EXPECT_NE(g.prompt.back(), '\n');
    EXPECT_EQ(defaults_.boolValue(keys::kPromptModeSeededDefaults), true);
    // Stored with upper-case ids and all seven keys.
    const auto json = stored();
    ASSERT_EQ(json.size(), 1u);
    EXPECT_EQ(json[0]["id"], g.id.string());
    EXPECT_EQ(json[0]["id"].get<std::string>().find_first_of("abcdef"), std::string::npos);
    EXPECT_EQ(json[0].size(), 7u);
    EXPECT_THAT(log_.messages("promptmode.settings"), ElementsAre("seeded default Coding Agent group"));
  }
  // Second start: the same group read back, nothing seeded.
  const Uuid first = started()->groups()[0].id;
  const auto again = started();
  ASSERT_EQ(again->groups().size(), 1u);
  EXPECT_EQ(again->groups()[0].id, first);

  // Deleting every group is not undone by the next start.
  again->deleteGroup(first);
  EXPECT_TRUE(started()->groups().empty());
}

TEST_F(PromptModeSettingsTest, AUserWithGroupsBeforeTheFlagGetsNoDefaultGroup) {
  storeText("[" + group(kIdA) + "]");
  const auto settings = started();
  ASSERT_EQ(settings->groups().size(), 1u);
  EXPECT_EQ(settings->groups()[0].name, "G");
  // The flag is set even though nothing was seeded, so this user does not get the default group on
  // a later start either.
  EXPECT_EQ(defaults_.boolValue(keys::kPromptModeSeededDefaults), true);
}

TEST_F(PromptModeSettingsTest, StoredGroupsAreReadOneByOne) {
  defaults_.set(keys::kPromptModeSeededDefaults, true);
  // Six entries, of which the first two are good. The others fail on a bad id, a model name in the
  // wrong case, a missing "bundleIDs" and a value that is no object. The log numbers them from 1
  // by their place in the stored list, hence #3 to #6.
  storeText("[" + group(kIdA, R"(,"model":null,"effort":null,"minWordCount":null,"colour":"red")") + "," +
            group(kIdB, R"(,"model":"haiku","effort":"low","minWordCount":3)") + "," + group("not-a-uuid") + "," +
            group(kIdA, R"(,"model":"Opus")") + "," + R"({"id":")" + kIdA + R"(","name":"G","prompt":"p"})" + "," +
            "42" + "]");
  StoredPromptModeSettings settings(defaults_);
  settings.load();
  ASSERT_EQ(settings.groups().size(), 2u);
  // Missing or null optional keys take their defaults; unknown keys are ignored.
  EXPECT_EQ(settings.groups()[0].id.string(), kIdA);
  EXPECT_EQ(settings.groups()[0].model, PromptModel::opus);
  EXPECT_EQ(settings.groups()[0].effort, PromptEffort::high);
  EXPECT_EQ(settings.groups()[0].minWordCount, 12);
  // Ids are read in either case.
  EXPECT_EQ(settings.groups()[1].id, *Uuid::parse(kIdB));
  EXPECT_EQ(settings.groups()[1].model, PromptModel::haiku);
  EXPECT_EQ(settings.groups()[1].effort, PromptEffort::low);
  EXPECT_EQ(settings.groups()[1].minWordCount, 3);
  EXPECT_THAT(
      log_.messages("promptmode.settings"),
      ElementsAre("skipped stored group #3: \"id\" is not a UUID: \"not-a-uuid\"",
                  "skipped stored group #4: \"model\" is not one of opus, sonnet, haiku: \"Opus\"",
                  "skipped stored group #5: missing \"bundleIDs\"", "skipped stored group #6: not a JSON object: 42"));
  // The stored value is not touched by reading.
  EXPECT_EQ(stored().size(), 6u);
}

// The settings window stores no negative minimum; one written by hand or by
// an older version reads as 0, which is how it acts, with a log line.
TEST_F(PromptModeSettingsTest, ANegativeMinimumWordCountReadsAsZero) {
  defaults_.set(keys::kPromptModeSeededDefaults, true);
  // Only -5 is adjusted and logged. The second group's 0 is a legal minimum and passes without a
  // line.
  storeText("[" + group(kIdA, R"(,"minWordCount":-5)") + "," + group(kIdB, R"(,"minWordCount":0)") + "]");
  StoredPromptModeSettings settings(defaults_);
  settings.load();
  ASSERT_EQ(settings.groups().size(), 2u);
  EXPECT_EQ(settings.groups()[0].minWordCount, 0);
  EXPECT_EQ(settings.groups()[1].minWordCount, 0);
  EXPECT_THAT(log_.messages("promptmode.settings"),
              ElementsAre("stored group #1: \"minWordCount\" -5 is below 0; read as 0"));
  // Read in full: nothing is kept aside, and the next write stores 0.
  settings.unassign("x.y");
  EXPECT_TRUE(keptAside(defaults_).empty());
  EXPECT_EQ(stored()[0]["minWordCount"], 0);

  // Numbered as the stored list has them, skipped groups included.
  const std::string behind = "[" + group("not-a-uuid") + "," + group(kIdA, R"(,"minWordCount":-1)") + "]";
  // Decoding alone returns the adjustments as text, without a settings object or the log. The
  // first entry is skipped yet still counted, so the adjusted one is #2.
  const auto decoded = StoredPromptModeSettings::decode(Bytes(behind.begin(), behind.end()));
  ASSERT_TRUE(decoded);
  EXPECT_THAT(decoded->adjusted, ElementsAre("stored group #2: \"minWordCount\" -1 is below 0; read as 0"));
}

TEST_F(PromptModeSettingsTest, ADamagedGroupCostsOnlyItselfAndTheStoredListIsKeptAsideBeforeTheNextWrite) {
  // 1,048,576 characters, to show that a huge bad value is cut short in the log; each line must
  // stay under 200 bytes.
  const std::string longModel(1 << 20, 'o');
  struct Case {
    std::string bad;
    std::string problem;
  };
  // In order: a lone UTF-8 lead byte inside the name, a million nested arrays that would exhaust
  // the stack of an unbounded recursive reader, an overlong model name, and 1e400, which is beyond
  // the largest double of about 1.8e308. The fifth drops the last character, the closing brace.
  // The sixth drops the quote after G, leaving an odd number of quotes, so a scan that merely
  // paired quotes would run on into the next group.
  const std::vector<Case> cases = {
      {group("2A1B2C3D-0000-4000-8000-00000000000A").replace(53, 1, "G\xC3"),
       "skipped stored group #2: not valid JSON"},
      {group("2A1B2C3D-0000-4000-8000-00000000000A",
             ",\"name\":" + std::string(1'000'000, '[') + std::string(1'000'000, ']')),
       "skipped stored group #2: nested more than 128 levels deep"},
      {group("2A1B2C3D-0000-4000-8000-00000000000A", ",\"model\":\"" + longModel + "\""),
       "skipped stored group #2: \"model\" is not one of opus, sonnet, haiku: \"oooo"},
      {group("2A1B2C3D-0000-4000-8000-00000000000A", ",\"minWordCount\":1e400"),
       "skipped stored group #2: holds a number too large to read"},
      // No closing brace, and an unclosed name: the group after it is still read.
      {group("2A1B2C3D-0000-4000-8000-00000000000A").erase(group(kIdA).size() - 1),
       "skipped stored group #2: not valid JSON"},
      {group("2A1B2C3D-0000-4000-8000-00000000000A").erase(54, 1), "skipped stored group #2: not valid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.problem);
    // Each case has its own defaults, so a copy kept aside by one case is not counted in the next.
    MemoryUserDefaults defaults(queue_);
    defaults.set(keys::kPromptModeSeededDefaults, true);
    const std::string list = "[" + group(kIdA) + "," + c.bad + "," + group(kIdB) + "]";
    const Bytes original(list.begin(), list.end());
    defaults.set(keys::kPromptModeGroups, original);
    log_.reset();
    StoredPromptModeSettings settings(defaults);
    settings.load();
    ASSERT_EQ(settings.groups().size(), 2u);
    EXPECT_EQ(settings.groups()[0].id.string(), kIdA);
    EXPECT_EQ(settings.groups()[1].id, *Uuid::parse(kIdB));
    const auto lines = log_.messages("promptmode.settings");
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines[0], ::testing::StartsWith(c.problem));
    for (const std::string& line : lines) EXPECT_LT(line.size(), 200u);

    // The first write since the load, and so the moment at which the old list has to be copied
    // aside.
    settings.createGroup("Third", std::string("kitty"), "p");
    const std::vector<std::string> aside = keptAside(defaults);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(defaults.dataValue(aside[0]), original);
    EXPECT_EQ(log_.messages("promptmode.settings").back(),
              "kept the stored groups that could not be read in full as " + aside[0]);
    // The new list holds the two groups that were read and the new one, with nothing left to skip.
    // The damaged group lives on only in the copy.
    const auto stored = StoredPromptModeSettings::decode(*defaults.dataValue(keys::kPromptModeGroups));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->groups.size(), 3u);
    EXPECT_TRUE(stored->skipped.empty());
  }
}

TEST_F(PromptModeSettingsTest, UnreadGroupsAreKeptAsideBeforeTheFirstRunSeedingWritesItsGroup) {
  // The byte 0xFF never occurs in UTF-8, so the only group cannot be read. With no group loaded
  // and no flag set, the seeding goes ahead and would overwrite the list.
  const std::string list = "[" + group(kIdA).replace(53, 1, "\xFF");  // and no closing bracket
  storeText(list);
  const auto settings = started();
  ASSERT_EQ(settings->groups().size(), 1u);
  EXPECT_EQ(settings->groups()[0].name, "Coding Agent");
  const std::vector<std::string> aside = keptAside(defaults_);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(defaults_.dataValue(aside[0]), Bytes(list.begin(), list.end()));
  // The order matters: the line about the copy comes before the one about seeding, as the copy
  // must exist before the default group is written.
  EXPECT_THAT(log_.messages("promptmode.settings"),
              ElementsAre(::testing::StartsWith("skipped stored group #1: not valid JSON"),
                          "stored groups: the list ends before its closing bracket",
                          "kept the stored groups that could not be read in full as " + aside[0],
                          "seeded default Coding Agent group"));
}

TEST_F(PromptModeSettingsTest, GroupsStoredAfterTheLoadAreKeptAsideBeforeTheSeedingWritesOverThem) {
  // As when the settings file could not be read at start and can be later.
  StoredPromptModeSettings settings(defaults_);
  settings.load();
  const std::string list = "[" + group(kIdA) + "]";
  // This list is perfectly readable, but it arrived after load(), so the settings object does not
  // know it. It is kept aside with a different message, "had not been read" instead of "could not
  // be read in full".
  storeText(list);
  settings.seedDefaultsIfNeeded();
  const std::vector<std::string> aside = keptAside(defaults_);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(defaults_.dataValue(aside[0]), Bytes(list.begin(), list.end()));
  EXPECT_EQ(log_.messages("promptmode.settings").front(),
            "kept the stored groups that had not been read as " + aside[0]);
}

TEST_F(PromptModeSettingsTest, ValuesThatAreNoArrayLeaveTheGroupsAsTheyAre) {
  defaults_.set(keys::kPromptModeSeededDefaults, true);
  // Empty data, an object, an array that never closes and a plain string. Each one must load as no
  // groups, without throwing.
  for (const std::string text : {"", "{}", "[", "\"x\""}) {
    storeText(text);
    StoredPromptModeSettings settings(defaults_);
    settings.load();
    EXPECT_TRUE(settings.groups().empty()) << text;
  }
  defaults_.set(keys::kPromptModeGroups, std::string("[]"));  // a text, not data
  StoredPromptModeSettings settings(defaults_);
  settings.load();
  EXPECT_TRUE(settings.groups().empty());
}

TEST_F(PromptModeSettingsTest, LookupIsExactAndTheEarlierGroupWins) {
  defaults_.set(keys::kPromptModeSeededDefaults, true);
  storeText("[" + group(kIdA) + "," + group(kIdB) + "]");  // both hold "a.b"
  StoredPromptModeSettings settings(defaults_);
  settings.load();
  EXPECT_EQ(settings.group("a.b")->id.string(), kIdA);
  // Letter case counts, so "A.B" does not find the group that holds "a.b".
  EXPECT_FALSE(settings.group("A.B"));
  EXPECT_FALSE(settings.group(""));
  EXPECT_FALSE(settings.group(std::nullopt));
}

TEST_F(PromptModeSettingsTest, EditsKeepOneGroupPerApplicationAndAreStored) {
  const auto settings = started();
  const Uuid coding = settings->groups()[0].id;
  int notices = 0;
  // Subscribing makes no call by itself: the total of 4 at the end is used up by the four edits.
  const Subscription watching = settings->observeGroups([&](const auto&) { ++notices; });

  // A blank name becomes "New Group"; the application leaves its group; the prompt keeps its spaces.
  const PromptModeGroup created = settings->createGroup("   ", std::string("kitty"), "  be brief  ");
  EXPECT_EQ(created.name, "New Group");
  EXPECT_EQ(created.prompt, "  be brief  ");
  EXPECT_EQ(settings->group("kitty")->id, created.id);
  EXPECT_FALSE(settings->groups()[0].bundleIDs.contains("kitty"));
  EXPECT_EQ(stored().size(), 2u);

  settings->assign("kitty", coding);
  EXPECT_EQ(settings->group("kitty")->id, coding);
  EXPECT_FALSE(settings->groups()[1].bundleIDs.contains("kitty"));
  // The application is taken out of its old group before the unknown one turns out not to exist,
  // so this still counts as a change and sends a notice.
  settings->assign("kitty", Uuid::random());  // no such group: in none
  EXPECT_FALSE(settings->group("kitty"));

  // An update never changes membership.
  PromptModeGroup edited = settings->groups()[0];
  edited.name = "Agents";
  edited.model = PromptModel::sonnet;
  edited.minWordCount = 5;
  // Membership changes only through createGroup, assign and the like, so this set is ignored while
  // the other edited fields are taken over.
  edited.bundleIDs = {"only.this"};
  settings->update(edited);
  EXPECT_EQ(settings->groups()[0].name, "Agents");
  EXPECT_EQ(settings->groups()[0].model, PromptModel::sonnet);
  EXPECT_TRUE(settings->groups()[0].bundleIDs.contains("org.gnome.Terminal"));
  EXPECT_FALSE(settings->groups()[0].bundleIDs.contains("only.this"));
  EXPECT_EQ(stored()[0]["name"], "Agents");

  // Writes that change nothing tell nobody, but still store.
  const int before = notices;
  const std::size_t writes = defaults_.writes();
  settings->deleteGroup(Uuid::random());
  settings->unassign("nobody");
  edited.id = Uuid::random();
  settings->update(edited);  // no such group: not even stored
  EXPECT_EQ(notices, before);
  // The two extra writes are the deleteGroup and the unassign. The update for an unknown id
  // returns without writing.
  EXPECT_EQ(defaults_.writes(), writes + 2);
  EXPECT_EQ(before, 4);  // the create, both assigns and the update
}

TEST_F(PromptModeSettingsTest, AFailedWriteIsLoggedAndTheChangeKept) {
  const auto settings = started();
  // Set after started(), whose own writes must succeed, so that the write that fails is the one
  // made by createGroup.
  defaults_.failNextWrite();
  settings->createGroup("Second", std::nullopt, "p");
  EXPECT_EQ(settings->groups().size(), 2u);
  // The stored list still has only the seeded group, while the settings object in memory already
  // holds both.
  EXPECT_EQ(stored().size(), 1u);
  const auto lines = log_.messages("promptmode.settings");
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), ::testing::StartsWith("failed to persist groups: "));
}

}  // namespace
