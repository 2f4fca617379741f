// The user's glossary: corrections of words the recognizer gets wrong,
// applied to every transcript before delivery and kept in the user's defaults.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "murmelo/defaults/KeepAside.hpp"
#include "murmelo/foundation/Observable.hpp"
#include "murmelo/foundation/Uuid.hpp"
#include "murmelo/seams/UserDefaults.hpp"

namespace murmelo {

struct GlossaryEntry {
  Uuid id;
  std::string heard;    // the form to look for
  std::string correct;  // the form to put in its place
  bool operator==(const GlossaryEntry&) const = default;
};

// Main thread only. Assigning `entries` directly persists nothing; the
// editing operations below persist at once.
class GlossarySettings {
 public:
  explicit GlossarySettings(UserDefaults& defaults, std::vector<GlossaryEntry> entries = {});

  // The glossary in the user's order; observers hear of real changes only.
  Observable<std::vector<GlossaryEntry>> entries;

  // Replaces the entries with the entries of the stored list that can be
  // read; each one that cannot is logged and left out. Leaves the entries as
  // they are when the stored value is no JSON array.
  void load();
  // Writes the entries (a compact UTF-8 JSON array, as data); a failure is
  // logged. A stored value that load() could not read in full, or did not
  // find, is first kept aside (see KeepAside.hpp); when that fails nothing is
  // written.
  void persist();
  // Trims both texts; none when either is then empty. Updates the first entry
  // whose heard form equals the heard text ignoring case, else appends one.
  std::optional<GlossaryEntry> addOrUpdate(std::string_view heard, std::string_view correct);
  // The stored entry with the same id takes the texts as given (untrimmed).
  void update(const GlossaryEntry& entry);
  // Removes every entry with the id and persists, matched or not.
  void remove(const Uuid& id);

  // The transcript with every usable entry applied in list order.
  std::string apply(std::string_view text) const;
  // Each whole-word, case-insensitive match of `entry.heard` replaced by
  // `entry.correct`, capitalised where the match starts a sentence.
  static std::string replaceMatches(std::string_view text, const GlossaryEntry& entry);

  // The stored form: upper-case UUIDs, keys "id", "heard", "correct".
  // Throws on text that is not UTF-8.
  static std::string encode(const std::vector<GlossaryEntry>& entries);
  // The elements that are objects with a UUID "id" (either case) and text
  // "heard" and "correct"; each other element, and damage around them, adds
  // a line to `problems`. None when the bytes are no JSON array.
  static std::optional<std::vector<GlossaryEntry>> decode(std::span<const std::uint8_t> bytes,
                                                          std::vector<std::string>* problems = nullptr);

 private:
  UserDefaults& defaults_;
  KnownStoredValue stored_;
};

}  // namespace murmelo
