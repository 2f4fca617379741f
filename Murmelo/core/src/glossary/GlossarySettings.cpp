#include "murmelo/glossary/GlossarySettings.hpp"

#include <nlohmann/json.hpp>

#include "murmelo/defaults/DefaultsKeys.hpp"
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
    : entries(std::move(initial)), defaults_(defaults) {}

void GlossarySettings::load() {
  const auto data = defaults_.dataValue(defaults_keys::kGlossaryEntries);
  if (!data) return;
  if (auto decoded = decode(*data)) entries = std::move(*decoded);
}

void GlossarySettings::persist() {
  try {
    const std::string json = encode(entries.get());
    defaults_.set(defaults_keys::kGlossaryEntries, Bytes(json.begin(), json.end()));
  } catch (...) {
    logger().error("failed to persist glossary: " + localizedDescription(std::current_exception()));
  }
}

std::optional<GlossaryEntry> GlossarySettings::addOrUpdate(std::string_view heard, std::string_view correct) {
  std::string trimmedHeard = trimWhitespace(heard);
  std::string trimmedCorrect = trimWhitespace(correct);
  if (trimmedHeard.empty() || trimmedCorrect.empty()) return std::nullopt;
  std::vector<GlossaryEntry> list = entries.get();
  for (GlossaryEntry& entry : list) {
    if (!equalsIgnoringCase(entry.heard, trimmedHeard)) continue;
    entry.heard = std::move(trimmedHeard);
    entry.correct = std::move(trimmedCorrect);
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

std::string GlossarySettings::apply(std::string_view text) const {
  std::string result(text);
  for (const GlossaryEntry& entry : entries.get()) {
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

std::optional<std::vector<GlossaryEntry>> GlossarySettings::decode(std::span<const std::uint8_t> bytes) {
  const auto json = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (!json.is_array()) return std::nullopt;
  std::vector<GlossaryEntry> list;
  for (const auto& element : json) {
    if (!element.is_object()) return std::nullopt;
    const auto id = element.find("id");
    const auto heard = element.find("heard");
    const auto correct = element.find("correct");
    if (id == element.end() || heard == element.end() || correct == element.end()) return std::nullopt;
    if (!id->is_string() || !heard->is_string() || !correct->is_string()) return std::nullopt;
    const auto uuid = Uuid::parse(id->get_ref<const std::string&>());
    if (!uuid) return std::nullopt;
    list.push_back({*uuid, heard->get<std::string>(), correct->get<std::string>()});
  }
  return list;
}

}  // namespace murmelo
