/*
 * Keeps a list of heard/correct pairs, stores it as a JSON array in the user defaults, and runs a
 * text through it. Each edit copies the list, changes the copy, assigns it back to `entries` and
 * then calls persist(), so the list in memory is replaced as a whole before it is written. load()
 * tells `stored_` whether the stored value was read in full, and persist() writes through that
 * same object. encode() and decode() fix the stored format, so they have to change together.
 */
#include "murmelo/glossary/GlossarySettings.hpp"

#include <fmt/core.h>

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
  static const unilog::Logger log("com.kelvra.murmelo", "glossary");
  return log;
}

}  // namespace

GlossarySettings::GlossarySettings(UserDefaults& defaults, std::vector<GlossaryEntry> initial)
    : entries(std::move(initial)), defaults_(defaults), stored_(defaults_keys::kGlossaryEntries, "glossary") {}

// Leaves `entries` as the constructor set it when nothing is stored, when the value is not bytes,
// or when the bytes are not a JSON array. The first loaded() call covers the case of no stored
// value; the later ones replace its verdict once more is known.
void GlossarySettings::load() {
  const auto stored = defaults_.value(defaults_keys::kGlossaryEntries);
  stored_.loaded(stored, true);
  if (!stored) return;
  const Bytes* data = std::get_if<Bytes>(&*stored);
  if (!data) {
    logger().error("stored glossary is not data; reading no entries from it");
    stored_.loaded(stored, false);
    return;
  }
  std::vector<std::string> problems;
  auto decoded = decode(*data, &problems);
  for (const std::string& line : problems) logger().error(line);
  if (!decoded) {
    logger().error("stored glossary is not a JSON array; reading no entries from it");
    stored_.loaded(stored, false);
    return;
  }
  // One skipped entry is enough to count as not read in full. With three stored entries of which
  // one has no "heard", `entries` gets the other two and `stored_` is told false.
  stored_.loaded(stored, problems.empty());
  entries = std::move(*decoded);
}

// Failures are logged and go no further, so an edit stays in memory even when it could not be
// written. encode() can throw here, since dump() rejects text that is not valid UTF-8.
void GlossarySettings::persist() {
  try {
    const std::string json = encode(entries.get());
    // Writing over a list that was not read in full would lose the rest.
    stored_.store(defaults_, Bytes(json.begin(), json.end()), logger());
  } catch (...) {
    logger().error("failed to persist glossary: " + localizedDescription(std::current_exception()));
  }
}

// Returns nothing, and changes nothing, when either text is blank after trimming. The heard form
// acts as a key that ignores case: adding " kelvin " when "Kelvin" is listed rewrites that entry,
// its heard spelling included, and keeps its id and its place.
std::optional<GlossaryEntry> GlossarySettings::addOrUpdate(std::string_view heard, std::string_view correct) {
  std::string trimmedHeard = trimWhitespace(heard);
  std::string trimmedCorrect = trimWhitespace(correct);
  if (trimmedHeard.empty() || trimmedCorrect.empty()) return std::nullopt;
  std::vector<GlossaryEntry> list = entries.get();
  for (GlossaryEntry& entry : list) {
    if (!equalsIgnoringCase(entry.heard, trimmedHeard)) continue;
    entry.heard = std::move(trimmedHeard);
    entry.correct = std::move(trimmedCorrect);
    // Copied before the move below, because `entry` refers into `list`.
    const GlossaryEntry updated = entry;
    entries = std::move(list);
    persist();
    return updated;
  }
  GlossaryEntry added{Uuid::random(), std::move(trimmedHeard), std::move(trimmedCorrect)};
  list.push_back(added);
  entries = std::move(list);
  persist();
  logger().notice("added glossary entry id=" + added.id.string());
  return added;
}

// Finds the entry by id and takes the texts as given, without the trimming or the duplicate check
// of addOrUpdate(). An unknown id changes and writes nothing.
void GlossarySettings::update(const GlossaryEntry& changed) {
  std::vector<GlossaryEntry> list = entries.get();
  for (GlossaryEntry& entry : list) {
    if (entry.id != changed.id) continue;
    entry.heard = changed.heard;
    entry.correct = changed.correct;
    entries = std::move(list);
    persist();
    return;
  }
}

void GlossarySettings::remove(const Uuid& id) {
  std::vector<GlossaryEntry> list = entries.get();
  std::erase_if(list, [&](const GlossaryEntry& entry) { return entry.id == id; });
  entries = std::move(list);
  persist();
}

// Entries run in list order, each on the result of those before it, so order matters: with foo to
// bar and then bar to baz, "say foo" becomes "say baz".
std::string GlossarySettings::apply(std::string_view text) const {
  std::string result(text);
  for (const GlossaryEntry& entry : entries.get()) {
    // An empty heard form would leave a pattern of word boundaries alone, which matches at each
    // edge of a word, and a blank correction would erase what was heard.
    if (isBlank(entry.heard) || isBlank(entry.correct)) continue;
    result = replaceMatches(result, entry);
  }
  return result;
}

std::string GlossarySettings::encode(const std::vector<GlossaryEntry>& list) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const GlossaryEntry& entry : list) {
    array.push_back({{"id", entry.id.string()}, {"heard", entry.heard}, {"correct", entry.correct}});
  }
  return array.dump();
}

std::optional<std::vector<GlossaryEntry>> GlossarySettings::decode(std::span<const std::uint8_t> bytes,
                                                                   std::vector<std::string>* problems) {
  using Json = nlohmann::json;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::vector<GlossaryEntry> list;
  // The texts of an entry are what the person typed: no line quotes them.
  auto textOf = [](const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end()) throw UnreadableElement{fmt::format("missing \"{}\"", key)};
    if (!found->is_string()) throw UnreadableElement{fmt::format("\"{}\" is not a text", key)};
    return found->get<std::string>();
  };
  const bool isList = readStoredList(
      text,
      [&](const Json& element) {
        if (!element.is_object()) throw UnreadableElement{"not a JSON object"};
        const std::string id = textOf(element, "id");
        const auto uuid = Uuid::parse(id);
        if (!uuid) throw UnreadableElement{"\"id\" is not a UUID: " + jsonExcerpt(Json(id))};
        // The list grows only after all three fields have been read: a throw from textOf() leaves
        // no half-filled entry behind.
        list.push_back({*uuid, textOf(element, "heard"), textOf(element, "correct")});
      },
      [&](std::size_t number, const std::string& reason) {
        if (!problems) return;
        // Number 0 marks a problem with the stored value as a whole; other numbers name the entry
        // that was skipped.
        problems->push_back(number == 0 ? "stored glossary: " + reason
                                        : fmt::format("skipped stored glossary entry #{}: {}", number, reason));
      });
  if (!isList) return std::nullopt;
  return list;
}

}  // namespace murmelo
