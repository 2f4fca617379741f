/*
 * Splits a live transcript into committed text, which only grows until reset(), and ghost text,
 * which each update() replaces. update() commits up to the last punctuation mark it finds; without
 * one it starts a timer, whose detached thread later commits the ghost text through fire().
 * commitOnEndOfUtterance(), forceCommit() and commitGhostText() commit it at once. All of them
 * hold the gate for their whole run and change the text before they announce it, so the callback
 * runs under the gate and may not call back into the layer.
 */
#include "vocalith/streaming/PunctuationCommitLayer.hpp"

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "SerialGate.hpp"
#include "foundation/UnicodeText.hpp"

namespace vocalith {

namespace {

bool isWhiteSpaceCharacter(std::string_view character) {
  return !character.empty() && unicode::isWhiteSpace(unicode::firstScalar(character));
}

bool endsInWhiteSpace(std::string_view text) {
  if (text.empty()) return false;
  const std::vector<std::string_view> characters = unicode::characters(text);
  return isWhiteSpaceCharacter(characters.back());
}

bool startsWithWhiteSpace(std::string_view text) {
  if (text.empty()) return false;
  return isWhiteSpaceCharacter(unicode::characters(text).front());
}

// Far beyond any quiet period, and safe to add to a clock reading.
constexpr std::chrono::nanoseconds kLongestDelay = std::chrono::hours(24 * 365 * 100);

}  // namespace

// The character counts for punctuation reasons alone. Two spellings of one character, such as é as
// one code point or as e plus a combining accent, compare equal.
bool operator==(const CommitReason& a, const CommitReason& b) {
  if (a.case_ != b.case_) return false;
  if (a.case_ != CommitReason::Case::punctuation) return true;
  return a.character_ == b.character_ || unicode::canonicallyEqual(a.character_, b.character_);
}

// Shared by the layer and the timer's thread, so either may go first. Its mutex is taken while the
// gate is held, so the thread must not hold it while it waits for the gate in fire().
struct PunctuationCommitLayer::Timer {
  std::mutex mutex;
  std::condition_variable wake;
  bool cancelled = false;
  // Set by the timer's thread when it has nothing left to do; if it fires, that is after fire()
  // has returned.
  bool ended = false;

  void cancel() {
    {
      std::lock_guard lock(mutex);
      cancelled = true;
    }
    wake.notify_all();
  }
  bool isCancelled() {
    std::lock_guard lock(mutex);
    return cancelled;
  }
  bool hasEnded() {
    std::lock_guard lock(mutex);
    return ended;
  }
};

std::shared_ptr<PunctuationCommitLayer> PunctuationCommitLayer::create(double debounceTimeout,
                                                                       std::set<std::string> punctuationMarks,
                                                                       bool commitOnTimeout) {
  // weak_from_this() in scheduleDebounceLocked() works only for a layer owned by a shared_ptr.
  return std::make_shared<PunctuationCommitLayer>(Private{}, debounceTimeout, std::move(punctuationMarks),
                                                  commitOnTimeout);
}

PunctuationCommitLayer::PunctuationCommitLayer(Private, double debounceTimeout, std::set<std::string> punctuationMarks,
                                               bool commitOnTimeout)
    : debounceTimeout_(debounceTimeout),
      punctuationMarks_(std::move(punctuationMarks)),
      commitOnTimeout_(commitOnTimeout),
      gate_(std::make_unique<detail::SerialGate>("PunctuationCommitLayer")) {}

PunctuationCommitLayer::~PunctuationCommitLayer() {
  // Wakes the waiting thread so that it ends now instead of sleeping out its delay.
  if (debounceTask_) debounceTask_->cancel();
}

std::string PunctuationCommitLayer::committedText() const {
  auto hold = gate_->hold();
  return committedText_;
}

std::string PunctuationCommitLayer::ghostText() const {
  auto hold = gate_->hold();
  return ghostText_;
}

// Stays true while the timer's thread is committing. With an infinite timeout no thread runs, and
// this is true until the timer is cancelled.
bool PunctuationCommitLayer::hasPendingDebounce() const {
  auto hold = gate_->hold();
  return debounceTask_ && !debounceTask_->hasEnded();
}

CommitLayerUpdate PunctuationCommitLayer::makeUpdate(std::optional<CommitReason> reason) const {
  return CommitLayerUpdate{committedText_, ghostText_, committedText_ + ghostText_, std::move(reason),
                           std::chrono::system_clock::now()};
}

void PunctuationCommitLayer::announce(const CommitLayerUpdate& update) const {
  if (updateCallback_) updateCallback_(update);
}

// `text` replaces the ghost text and must not repeat what was committed, since the part up to the
// mark is appended unchecked. With "." as a mark, "Hi there. How are" adds "Hi there. " to the
// committed text and leaves "How are" as ghost text.
CommitLayerUpdate PunctuationCommitLayer::update(std::string_view text) {
  auto hold = gate_->hold();
  cancelDebounceLocked();
  const std::vector<std::string_view> characters = unicode::characters(text);
  // The size stands for no mark found. The search runs backwards, so one commit takes in the
  // earlier marks too.
  std::size_t mark = characters.size();
  if (!punctuationMarks_.empty()) {
    for (std::size_t i = characters.size(); i-- > 0;) {
      if (punctuationMarks_.count(std::string(characters[i]))) {
        mark = i;
        break;
      }
    }
  }

  std::optional<CommitReason> reason;
  if (mark < characters.size()) {
    // Views into `text`: offsets give the stretches.
    const auto offset = [&](std::size_t i) {
      return i < characters.size() ? static_cast<std::size_t>(characters[i].data() - text.data()) : text.size();
    };
    std::size_t afterSpace = mark + 1;
    while (afterSpace < characters.size() && isWhiteSpaceCharacter(characters[afterSpace])) ++afterSpace;
    // After a ghost commit the committed text may end in a word; keep the
    // words apart.
    if (!committedText_.empty() && !endsInWhiteSpace(committedText_) && !startsWithWhiteSpace(text)) {
      committedText_ += ' ';
    }
    committedText_.append(text.substr(0, offset(mark + 1)));
    if (afterSpace > mark + 1) {
      committedText_.append(text.substr(offset(mark + 1), offset(afterSpace) - offset(mark + 1)));
    } else {
      // No space followed the mark, so one is added to part it from the next words.
      committedText_ += ' ';
    }
    ghostText_ = std::string(text.substr(offset(afterSpace)));
    reason = CommitReason::punctuation(std::string(characters[mark]));
  } else {
    ghostText_ = std::string(text);
    scheduleDebounceLocked();
  }
  CommitLayerUpdate result = makeUpdate(std::move(reason));
  announce(result);
  return result;
}

// Returns whether there was ghost text. fire() and commitGhostText() stay silent if not;
// commitOnEndOfUtterance() and forceCommit() announce either way.
bool PunctuationCommitLayer::commitGhostLocked() {
  if (ghostText_.empty()) return false;
  if (!committedText_.empty() && !endsInWhiteSpace(committedText_)) committedText_ += ' ';
  committedText_ += ghostText_;
  ghostText_.clear();
  return true;
}

CommitLayerUpdate PunctuationCommitLayer::commitOnEndOfUtterance() {
  auto hold = gate_->hold();
  cancelDebounceLocked();
  commitGhostLocked();
  CommitLayerUpdate result = makeUpdate(CommitReason::endOfUtterance());
  announce(result);
  return result;
}

CommitLayerUpdate PunctuationCommitLayer::forceCommit() {
  auto hold = gate_->hold();
  cancelDebounceLocked();
  commitGhostLocked();
  CommitLayerUpdate result = makeUpdate(CommitReason::manualCommit());
  announce(result);
  return result;
}

void PunctuationCommitLayer::reset() {
  auto hold = gate_->hold();
  cancelDebounceLocked();
  committedText_.clear();
  ghostText_.clear();
  announce(makeUpdate(std::nullopt));
}

void PunctuationCommitLayer::setUpdateCallback(UpdateCallback callback) {
  auto hold = gate_->hold();
  updateCallback_ = std::move(callback);
}

void PunctuationCommitLayer::commitGhostText(const CommitReason& reason) {
  auto hold = gate_->hold();
  if (commitGhostLocked()) announce(makeUpdate(reason));
}

void PunctuationCommitLayer::scheduleDebounce() {
  auto hold = gate_->hold();
  scheduleDebounceLocked();
}

void PunctuationCommitLayer::cancelDebounceLocked() {
  if (debounceTask_) debounceTask_->cancel();
  debounceTask_.reset();
}

void PunctuationCommitLayer::scheduleDebounceLocked() {
  cancelDebounceLocked();
  auto timer = std::make_shared<Timer>();
  debounceTask_ = timer;
  // An infinite quiet period never ends: nothing to wait for.
  if (std::isinf(debounceTimeout_) && debounceTimeout_ > 0) return;
  const double seconds = std::isnan(debounceTimeout_) || debounceTimeout_ < 0 ? 0.0 : debounceTimeout_;
  // Compared as double before the cast, since converting a double too large for the integer type
  // is undefined. 1.5 s becomes 1500000000 ns.
  const std::chrono::nanoseconds delay = seconds * 1e9 >= static_cast<double>(kLongestDelay.count())
                                             ? kLongestDelay
                                             : std::chrono::nanoseconds(static_cast<std::uint64_t>(seconds * 1e9));
  // A weak pointer lets the layer be destroyed during the wait; the thread then finds nothing to
  // lock and just ends.
  std::weak_ptr<PunctuationCommitLayer> weak = weak_from_this();
  const bool commit = commitOnTimeout_;
  std::thread([weak = std::move(weak), timer, delay, commit] {
    bool cancelled = false;
    {
      std::unique_lock lock(timer->mutex);
      // Gives the flag's value: true on a cancel, false once the delay has run out. A spurious
      // wake-up goes back to waiting.
      cancelled = timer->wake.wait_for(lock, delay, [&] { return timer->cancelled; });
      if (cancelled || !commit) timer->ended = true;
    }
    if (cancelled || !commit) return;
    try {
      if (auto layer = weak.lock()) layer->fire(timer);
    } catch (...) {
      // A callback that calls back into the layer: the commit stands, the
      // timer's thread goes on to end.
    }
    std::lock_guard lock(timer->mutex);
    timer->ended = true;
  }).detach();
}

void PunctuationCommitLayer::fire(const std::shared_ptr<Timer>& timer) {
  auto hold = gate_->hold();
  // A timer cancelled while it woke up must not commit newer ghost text.
  if (debounceTask_ != timer || timer->isCancelled()) return;
  if (commitGhostLocked()) announce(makeUpdate(CommitReason::debounceTimeout()));
}

}  // namespace vocalith
