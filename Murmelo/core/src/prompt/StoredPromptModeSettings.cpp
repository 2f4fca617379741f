/*
 * Keeps the list of prompt groups in memory and stores it in the defaults as a JSON array held as
 * bytes. Loading decodes element by element, so one bad group is skipped and logged while the
 * others stay. Every edit copies the list, changes the copy, assigns it whole and persists it. The
 * stored_ member is told at load whether the list was read in full, and later writes go through
 * it. Call load before seeding or editing, since an unloaded list looks like an empty one.
 */
#include "murmelo/prompt/StoredPromptModeSettings.hpp"

#include <fmt/core.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "foundation/StoredJson.hpp"
#include "murmelo/defaults/DefaultsKeys.hpp"
#include "murmelo/defaults/KeepAside.hpp"
#include "murmelo/foundation/ErrorText.hpp"
#include "murmelo/foundation/Text.hpp"
#include "unilog/Log.hpp"

namespace murmelo {

namespace {

const unilog::Logger& logger() {
  static const unilog::Logger log("com.kelvra.murmelo", "promptmode.settings");
  return log;
}

using Json = nlohmann::json;

using Unreadable = UnreadableElement;

// Bounded: a bad value may be megabytes long.
std::string quoted(const Json& value) { return jsonExcerpt(value); }

// The reference points into the object passed in, so it must not outlive it. A null value counts
// as missing.
const Json& required(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) throw Unreadable{fmt::format("missing \"{}\"", key)};
  return *found;
}

std::string text(const Json& object, const char* key) {
  const Json& value = required(object, key);
  if (!value.is_string()) throw Unreadable{fmt::format("\"{}\" is not a text: {}", key, quoted(value))};
  return value.get<std::string>();
}

// Missing and null both read as none.
const Json* optional(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() || found->is_null() ? nullptr : &*found;
}

// Accepts 12 and 12.0, and refuses 12.5 and "12". The JSON library reports unsigned values as
// integers too, so one above the signed maximum has to be refused before the conversion.
std::int64_t integer(const Json& value, const char* key) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      throw Unreadable{fmt::format("\"{}\" is out of range: {}", key, quoted(value))};
    }
    return value.get<std::int64_t>();
  }
  // A whole number written with a fraction part (12.0) still reads.
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // The limits are minus and plus 2 to the 63rd. The lower one fits the type and the upper one
    // does not, hence >= on one side and < on the other; a cast from outside them would be
    // undefined.
    if (std::isfinite(d) && d == std::trunc(d) && d >= -9.2233720368547758e18 && d < 9.2233720368547758e18) {
      return static_cast<std::int64_t>(d);
    }
  }
  throw Unreadable{fmt::format("\"{}\" is not an integer: {}", key, quoted(value))};
}

// `adjusted` gets a note for a value read other than as stored.
PromptModeGroup decodeGroup(const Json& object, std::string& adjusted) {
  // A throw anywhere in here drops the whole group, never half of it. The fields id, name,
  // bundleIDs and prompt must be present; model, effort and minWordCount may be missing and then
  // keep the defaults of PromptModeGroup. Repeated bundle IDs collapse into one.
  if (!object.is_object()) throw Unreadable{"not a JSON object: " + quoted(object)};
  PromptModeGroup group;
  const std::string id = text(object, "id");
  const auto uuid = Uuid::parse(id);
  if (!uuid) throw Unreadable{fmt::format("\"id\" is not a UUID: {}", quoted(Json(id)))};
  group.id = *uuid;
  group.name = text(object, "name");
  const Json& members = required(object, "bundleIDs");
  if (!members.is_array()) throw Unreadable{"\"bundleIDs\" is not an array: " + quoted(members)};
  for (const Json& member : members) {
    if (!member.is_string()) throw Unreadable{"\"bundleIDs\" holds a value that is not a text: " + quoted(member)};
    group.bundleIDs.insert(member.get<std::string>());
  }
  group.prompt = text(object, "prompt");
  // Missing is fine but unknown is not: a stored "gpt" throws, because falling back to the default
  // would quietly change what the user chose.
  if (const Json* model = optional(object, "model")) {
    const auto parsed = model->is_string() ? promptModelFromRaw(model->get_ref<const std::string&>()) : std::nullopt;
    if (!parsed) throw Unreadable{"\"model\" is not one of opus, sonnet, haiku: " + quoted(*model)};
    group.model = *parsed;
  }
  if (const Json* effort = optional(object, "effort")) {
    const auto parsed = effort->is_string() ? promptEffortFromRaw(effort->get_ref<const std::string&>()) : std::nullopt;
    if (!parsed) throw Unreadable{"\"effort\" is not one of low, medium, high: " + quoted(*effort)};
    group.effort = *parsed;
  }
  if (const Json* minimum = optional(object, "minWordCount")) group.minWordCount = integer(*minimum, "minWordCount");
  // Below 0 it acts as 0, which the settings window stores for it.
  if (group.minWordCount < 0) {
    adjusted = fmt::format("\"minWordCount\" {} is below 0; read as 0", group.minWordCount);
    group.minWordCount = 0;
  }
  return group;
}

constexpr const char* kDefaultPrompt =
    "You receive a spoken transcript from a developer who is trying to ask a coding agent (like Claude Code, "
    "Cursor, or Codex) to do some work. The transcript may contain filler words, false starts, restarts, repeated "
    "phrases, or imprecise references.\n"
    "\n"
    "Rewrite the transcript as a clean, efficient prompt for a coding agent.";

}  // namespace

StoredPromptModeSettings::StoredPromptModeSettings(UserDefaults& defaults)
    : defaults_(defaults), stored_(defaults_keys::kPromptModeGroups, "groups") {}

Subscription StoredPromptModeSettings::observeGroups(
    std::function<void(const std::vector<PromptModeGroup>&)> onChange) {
  return groups_.observe(std::move(onChange));
}

// With nothing stored, the groups in memory stay as they are. Each way out leaves stored_ with the
// right answer to whether the list was read in full: yes when nothing is stored, no for a value of
// the wrong type or shape, and otherwise yes if no element was skipped. Adjusted values do not
// make a read incomplete.
void StoredPromptModeSettings::load() {
  const auto stored = defaults_.value(defaults_keys::kPromptModeGroups);
  stored_.loaded(stored, true);
  if (!stored) return;
  const Bytes* data = std::get_if<Bytes>(&*stored);
  if (!data) {
    logger().error("stored groups are not data; keeping none of them");
    stored_.loaded(stored, false);
    return;
  }
  auto decoded = decode(*data);
  if (!decoded) {
    logger().error("stored groups are not a JSON array; keeping none of them");
    stored_.loaded(stored, false);
    return;
  }
  for (const std::string& line : decoded->skipped) logger().error(line);
  for (const std::string& line : decoded->adjusted) logger().notice(line);
  stored_.loaded(stored, decoded->skipped.empty());
  groups_ = std::move(decoded->groups);
}

const std::vector<std::string>& StoredPromptModeSettings::defaultGroupBundleIDs() {
  // The first two are the other system's terminals; they never match here
  // but keep the stored group the same on both.
  static const std::vector<std::string> ids = {
      "com.apple.Terminal", "com.googlecode.iterm2", "org.gnome.Terminal", "org.gnome.Console",
      "org.kde.konsole",    "xfce4-terminal",        "debian-xterm",       "kitty",
      "Alacritty",          "org.wezfurlong.wezterm"};
  return ids;
}

// Each call gives a new random id, so two default groups are never equal by id. Model, effort and
// minimum word count keep the defaults of the type.
PromptModeGroup StoredPromptModeSettings::defaultGroup() {
  PromptModeGroup group;
  group.id = Uuid::random();
  group.name = "Coding Agent";
  const std::vector<std::string>& ids = defaultGroupBundleIDs();
  group.bundleIDs = {ids.begin(), ids.end()};
  group.prompt = kDefaultPrompt;
  return group;
}

// The flag is set even when groups already exist, so a user who later deletes them all does not
// get the default group back. If storing the flag fails, the next start tries again, and the group
// already saved keeps it from being seeded twice.
void StoredPromptModeSettings::seedDefaultsIfNeeded() {
  if (defaults_.boolValue(defaults_keys::kPromptModeSeededDefaults)) return;
  if (groups_.get().empty()) {
    groups_ = std::vector<PromptModeGroup>{defaultGroup()};
    persist();
    logger().notice("seeded default Coding Agent group");
  }
  try {
    defaults_.set(defaults_keys::kPromptModeSeededDefaults, true);
  } catch (...) {
    logger().error("failed to store the seeding flag: " + localizedDescription(std::current_exception()));
  }
}

// Returns a copy of the first match in list order, or none for a missing or empty ID. The
// comparison is exact, including case.
std::optional<PromptModeGroup> StoredPromptModeSettings::group(std::optional<std::string_view> bundleID) const {
  if (!bundleID || bundleID->empty()) return std::nullopt;
  const std::string id(*bundleID);
  for (const PromptModeGroup& g : groups_.get()) {
    if (g.bundleIDs.contains(id)) return g;
  }
  return std::nullopt;
}

// Assigned before it is stored, so the list in memory holds the change even if the write fails.
void StoredPromptModeSettings::assignAndPersist(std::vector<PromptModeGroup> groups) {
  groups_ = std::move(groups);
  persist();
}

// Keeps an app in at most one group by removing it from all the others in the same pass. A group
// id that matches nothing leaves the app in no group.
void StoredPromptModeSettings::assign(const std::string& bundleID, const Uuid& groupID) {
  std::vector<PromptModeGroup> groups = groups_.get();
  for (PromptModeGroup& g : groups) {
    if (g.id == groupID) {
      g.bundleIDs.insert(bundleID);
    } else {
      g.bundleIDs.erase(bundleID);
    }
  }
  assignAndPersist(std::move(groups));
}

void StoredPromptModeSettings::unassign(const std::string& bundleID) {
  std::vector<PromptModeGroup> groups = groups_.get();
  for (PromptModeGroup& g : groups) g.bundleIDs.erase(bundleID);
  assignAndPersist(std::move(groups));
}

// The bundle IDs of the argument are ignored, since membership changes go through assign and
// unassign; an editor holding an older copy cannot undo them. An unknown id changes nothing and
// writes nothing.
void StoredPromptModeSettings::update(const PromptModeGroup& changed) {
  std::vector<PromptModeGroup> groups = groups_.get();
  for (PromptModeGroup& g : groups) {
    if (g.id != changed.id) continue;
    g.name = changed.name;
    g.prompt = changed.prompt;
    g.model = changed.model;
    g.effort = changed.effort;
    g.minWordCount = changed.minWordCount;
    assignAndPersist(std::move(groups));
    return;
  }
}

// A name of nothing but white space becomes "New Group".
PromptModeGroup StoredPromptModeSettings::createGroup(std::string_view name, const std::optional<std::string>& bundleID,
                                                      std::string prompt) {
  PromptModeGroup created;
  created.id = Uuid::random();
  created.name = trimWhitespace(name);
  if (created.name.empty()) created.name = "New Group";
  if (bundleID) created.bundleIDs.insert(*bundleID);
  created.prompt = std::move(prompt);
  std::vector<PromptModeGroup> groups = groups_.get();
  if (bundleID) {
    // Done before the new group joins the list, or the app would be removed from that one as well.
    for (PromptModeGroup& g : groups) g.bundleIDs.erase(*bundleID);
  }
  groups.push_back(created);
  assignAndPersist(std::move(groups));
  return created;
}

// An unknown id removes nothing, though the list is still assigned and written again.
void StoredPromptModeSettings::deleteGroup(const Uuid& id) {
  std::vector<PromptModeGroup> groups = groups_.get();
  std::erase_if(groups, [&](const PromptModeGroup& g) { return g.id == id; });
  assignAndPersist(std::move(groups));
}

// Does not throw: a failure is logged and the edit lives on in memory, where the next successful
// persist will store it.
void StoredPromptModeSettings::persist() {
  try {
    const std::string json = encode(groups_.get());
    // Writing over a list that was not read in full would lose the rest.
    stored_.store(defaults_, Bytes(json.begin(), json.end()), logger());
  } catch (...) {
    logger().error("failed to persist groups: " + localizedDescription(std::current_exception()));
  }
}

// The ordered JSON type keeps the keys as written here, so unchanged groups encode alike. The keys
// must match those decodeGroup reads. dump throws on text that is not UTF-8, which persist
// catches.
std::string StoredPromptModeSettings::encode(const std::vector<PromptModeGroup>& groups) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const PromptModeGroup& g : groups) {
    array.push_back({{"id", g.id.string()},
                     {"name", g.name},
                     {"bundleIDs", g.bundleIDs},
                     {"prompt", g.prompt},
                     {"model", std::string(rawValue(g.model))},
                     {"effort", std::string(rawValue(g.effort))},
                     {"minWordCount", g.minWordCount}});
  }
  return array.dump();
}

// None means the bytes are not a JSON array at all; an empty array gives a result with no groups.
// Problems with single elements end up as log lines in the result and leave the other groups in
// place.
std::optional<StoredPromptModeSettings::Decoded> StoredPromptModeSettings::decode(std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  Decoded decoded;
  std::size_t elementsSkipped = 0;  // so far; an element's number counts them too
  const bool isList = readStoredList(
      text,
      [&](const Json& element) {
        std::string adjusted;
        decoded.groups.push_back(decodeGroup(element, adjusted));
        if (!adjusted.empty()) {
          // The group is already in the list at this point, so the sum is its place in the stored
          // array. With three elements and the second one bad, the third has 2 groups plus 1
          // skipped and is called #3.
          decoded.adjusted.push_back(
              fmt::format("stored group #{}: {}", decoded.groups.size() + elementsSkipped, adjusted));
        }
      },
      [&](std::size_t number, const std::string& reason) {
        // Number 0 marks a remark about the list as a whole; counting it would shift the numbers
        // of later groups.
        if (number != 0) ++elementsSkipped;
        decoded.skipped.push_back(number == 0 ? "stored groups: " + reason
                                              : fmt::format("skipped stored group #{}: {}", number, reason));
      });
  if (!isList) return std::nullopt;
  return decoded;
}

}  // namespace murmelo
