// Splits live recognition text into committed text, which no longer changes,
// and ghost text, which the next update may replace. Text is committed up to
// and including its last punctuation mark; the rest stays ghost text until an
// end of utterance, a manual commit or, when enabled, a quiet period without
// updates commits it.
//
// Thread safety: a serialised component. Its operations may be called from
// any thread and run one at a time. The update callback runs synchronously on
// the thread of the operation that produced the update (the quiet-period
// timer's own thread for a timeout commit) while the layer is held: it must
// not call back into the layer (such a call throws std::logic_error). The
// quiet-period timer is a background job that holds the layer only weakly; it
// never keeps a layer alive, and destroying the layer cancels it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace vocalith {

namespace detail {
class SerialGate;
}

// Why text was committed.
class CommitReason {
 public:
  enum class Case : std::uint8_t { punctuation, debounceTimeout, manualCommit, endOfUtterance };

  // `character`: the punctuation mark found (one user-perceived character).
  static CommitReason punctuation(std::string character) {
    return CommitReason(Case::punctuation, std::move(character));
  }
  static CommitReason debounceTimeout() { return CommitReason(Case::debounceTimeout, {}); }
  static CommitReason manualCommit() { return CommitReason(Case::manualCommit, {}); }
  static CommitReason endOfUtterance() { return CommitReason(Case::endOfUtterance, {}); }

  Case value() const { return case_; }
  // The mark of a punctuation commit; empty for the other cases.
  const std::string& character() const { return character_; }

  // Equal cases, and for punctuation canonically equal characters.
  friend bool operator==(const CommitReason& a, const CommitReason& b);

 private:
  CommitReason(Case value, std::string character) : case_(value), character_(std::move(character)) {}
  Case case_;
  std::string character_;
};

struct CommitLayerUpdate {
  std::string committedText;
  std::string ghostText;
  std::string totalText;  // committed text directly followed by ghost text
  std::optional<CommitReason> lastCommitReason;
  std::chrono::system_clock::time_point timestamp;
};

class PunctuationCommitLayer : public std::enable_shared_from_this<PunctuationCommitLayer> {
 public:
  using UpdateCallback = std::function<void(const CommitLayerUpdate&)>;

  // `debounceTimeout` in seconds: a negative or NaN one counts as 0, an
  // infinite one never fires. `punctuationMarks`: single characters (UTF-8).
  static std::shared_ptr<PunctuationCommitLayer> create(double debounceTimeout, std::set<std::string> punctuationMarks,
                                                        bool commitOnTimeout);
  ~PunctuationCommitLayer();
  PunctuationCommitLayer(const PunctuationCommitLayer&) = delete;
  PunctuationCommitLayer& operator=(const PunctuationCommitLayer&) = delete;

  double debounceTimeout() const { return debounceTimeout_; }
  const std::set<std::string>& punctuationMarks() const { return punctuationMarks_; }
  bool commitOnTimeout() const { return commitOnTimeout_; }
  std::string committedText() const;
  std::string ghostText() const;
  // Whether a quiet-period timer is pending.
  bool hasPendingDebounce() const;

  // New tentative text (what follows the committed text): committed up to
  // and including its last punctuation mark, or kept as ghost text (replacing
  // the previous ghost text) with the quiet-period timer restarted.
  CommitLayerUpdate update(std::string_view text);
  // The ghost text committed; the update is announced even without ghost text.
  CommitLayerUpdate commitOnEndOfUtterance();
  CommitLayerUpdate forceCommit();
  // Both texts emptied; an update of three empty texts without a reason.
  void reset();
  // An empty function removes the callback.
  void setUpdateCallback(UpdateCallback callback);
  // (Re)starts the quiet-period timer.
  void scheduleDebounce();
  // The ghost text committed with `reason`, announced only when there was
  // some. Leaves the timer alone.
  void commitGhostText(const CommitReason& reason);

 private:
  struct Timer;
  struct Private {};

 public:
  PunctuationCommitLayer(Private, double debounceTimeout, std::set<std::string> punctuationMarks, bool commitOnTimeout);

 private:
  CommitLayerUpdate makeUpdate(std::optional<CommitReason> reason) const;
  void announce(const CommitLayerUpdate& update) const;
  bool commitGhostLocked();
  void cancelDebounceLocked();
  void scheduleDebounceLocked();
  void fire(const std::shared_ptr<Timer>& timer);

  const double debounceTimeout_;
  const std::set<std::string> punctuationMarks_;
  const bool commitOnTimeout_;

  std::unique_ptr<detail::SerialGate> gate_;
  // The fields below are touched only while the gate is held.
  std::string committedText_;
  std::string ghostText_;
  std::shared_ptr<Timer> debounceTask_;
  UpdateCallback updateCallback_;
};

}  // namespace vocalith
