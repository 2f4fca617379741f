// The clipboard around a paste: what the clipboard and the primary
// selection hold is kept, the words are put on both (terminals paste one or
// the other) by a selection owner of this process's own (SelectionServer),
// and the kept contents are put back once the application in front is done
// with the paste, by main-queue timers. The words carry the marks clipboard
// managers honour for contents not to keep, so their histories pass over the
// dictated words; what goes back is the person's own, as it was. Nothing
// ever leaves a selection empty in between: new contents are announced with
// a new claim (a manager that refills an emptied clipboard with its newest
// item, the dictation, would otherwise fill the gap).
//
// Nothing here waits on another client on the main thread. What another
// client holds is read on a worker thread through a connection of its own,
// each request bounded and the whole of one owner within 3 s (more for
// contents sent in pieces, by their announced size): an owner that
// does not say what it holds within a second is passed over (what it holds
// cannot be kept), and one that stops answering midway or goes on past its
// budget keeps what it gave until then. What this process's Qt holds (a
// Copy button's copy) is taken as Qt has it. The keys are pressed once the
// server holds both selections, and a moment later (a toolkit that asks
// every new owner what it holds takes the answer in first).
//
// A read is a text target sent whole, on either selection, to a client of
// the process that made the window the keys went to (its client where no
// process can be known): applications read on other connections than their
// window's, and ask first for formats of their own that are refused. The
// application is done with the paste once it has been quiet for a while
// after its last read: 0.2 s and twice what it took from the keys to its
// first read, at most 2 s (one that reads the text twice and drops the paste
// when the clipboard changed in between reads slowly on a busy machine). When it read nothing within the read wait (2
// s) the person's contents come back, then the paste's `unread` runs, so that the words can go elsewhere; but until 10
// s after the keys that process still gets the words from either selection, so that a late paste is the dictation and
// never the person's old clipboard. Everyone else gets the person's
// contents.
//
// A selection that changed since the words went on it is the person's: left
// as it is. Unless the new owner is a clipboard manager, told by who it is
// (not the target's process; the owner of CLIPBOARD_MANAGER, or a process
// that read from the server): its copy of the words is taken back at once
// while the target has not read, so that the target's read, or none, is
// seen; the keys wait for managers to have had their say. A copy left with
// a manager may have been read there, so the paste is not called unread
// for it. The person's contents come back there too, claimed only over the
// owner known here with the server's time of the decision (a copy made
// since stays). The primary selection goes back before the clipboard, and
// for a moment after that, a manager copying one selection over the other
// (the restored one, or the words) is undone once. Where the person had
// nothing, an empty text is held.
//
// Pastes go one at a time, each once the one before was done. A paste while
// a restore is pending keeps the first snapshot, so the user's clipboard
// never ends up holding dictated text.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "murmelo/platform/paste/ClipboardHandover.hpp"
#include "murmelo/platform/paste/SelectionServer.hpp"
#include "murmelo/seams/MainQueue.hpp"

namespace murmelo::platform {

// The quiet time after the last read before the person's contents come
// back: the first, and twice what the application took to its first read,
// at most the second.
inline constexpr std::chrono::milliseconds kClipboardRestoreDelay{200};
inline constexpr std::chrono::milliseconds kClipboardQuietCap{2000};
// The longest wait for another owner's answer to one request.
inline constexpr std::chrono::milliseconds kClipboardOwnerWait{1000};
// The longest the reading of all one owner holds takes.
inline constexpr std::chrono::milliseconds kClipboardOwnerBudget{3000};
// The most bytes kept of all one owner holds: far above what people copy
// (a large image with its formats), and a hostile owner cannot fill memory.
inline constexpr std::size_t kClipboardOwnerBytes = std::size_t{256} << 20;
// The longest the text stays for an application that does not read it.
inline constexpr std::chrono::milliseconds kClipboardReadWait{2000};
// How long after the keys an application that did not read in time still
// gets the words, from either selection.
inline constexpr std::chrono::milliseconds kClipboardLateReads{10000};
// How long after a restore a manager's copy of one selection over the other is undone.
inline constexpr std::chrono::milliseconds kClipboardSyncSettle{3000};
// At the app's end, how long after the person's contents came back they
// stay served for a clipboard manager to read them once.
inline constexpr std::chrono::milliseconds kClipboardEndServe{1000};
// At the app's end, how long the claims of pastes cut short may take (the
// selection owner's thread answers within milliseconds).
inline constexpr std::chrono::milliseconds kEndCutSettle{300};

// What counts as the paste's read.
enum class PasteRead {
  // Any text the reader has whole.
  any,
  // For an application that shows no focused object (a browser that keeps
  // its pages off the accessibility bus): it reads the text also for a
  // page's paste event, where nothing editable takes it. Its paste counts
  // when it read the text at least twice (the event's read, then the
  // field's), or once after asking what the clipboard holds at least
  // kFieldReadListings times since the keys and fewer times after it (the
  // browser's own fields, its address bar, ask three times before they
  // read and once after; a page's event read comes after one or two such
  // questions and before three or four more).
  field,
};
inline constexpr int kFieldReadListings = 3;

// Main thread only, with a Qt GUI application.
class ClipboardKeeper {
 public:
  explicit ClipboardKeeper(MainQueue& mainQueue, std::size_t ownerBytes = kClipboardOwnerBytes);
  ~ClipboardKeeper();
  ClipboardKeeper(const ClipboardKeeper&) = delete;
  ClipboardKeeper& operator=(const ClipboardKeeper&) = delete;

  // Puts `text` on the clipboard and the primary selection, calls `press`
  // once it is served, and restores both once it was read. `press` returns
  // whether it pressed the keys. `reader`: the window the keys go to (none:
  // any other client's read counts); `unread` runs when it read neither
  // selection within the read wait, or read it only as `rule` does not count.
  void paste(const std::string& text, std::function<bool()> press, std::optional<std::uint32_t> reader = std::nullopt,
             std::function<void()> unread = {}, PasteRead rule = PasteRead::any);
  // A paste or a restore is still to come.
  bool restorePending() const;
  // For the app's end, once its event loop has returned: runs the loop until
  // the pastes begun are over and the person's contents are back, until
  // `until` at most; then cuts those left short (cutPastesShort). True when
  // they were over in time.
  bool finishPastes(std::chrono::steady_clock::time_point until);
  // The same, with each paste left its own bounds (about 13 s each).
  bool finishPastes();
  // Leaves `text` on the clipboard as an ordinary copy (one a paste's
  // restore keeps), instead of a note at the app's end.
  void keepOnClipboard(const std::string& text);
  // At the app's end, after finishPastes and what is left on the clipboard:
  // the clipboard goes to the owner of CLIPBOARD_MANAGER, within `bound` (a
  // copy Qt holds moves to the paste's selection owner first); then what
  // this process holds stays served until another client (a clipboard
  // manager) has read it, until kClipboardEndServe after it was set at most.
  // The serving after the handover ends `serveBound` after the handover's
  // bound at most.
  ClipboardHandover handClipboardToManager(std::chrono::milliseconds bound = kClipboardHandoverWait,
                                           std::chrono::milliseconds serveBound = kClipboardEndServe);

 private:
  struct Side;
  struct Worker;
  struct NewOwner;
  struct Paste {
    std::string text;
    std::function<bool()> press;
    std::optional<std::uint32_t> reader;
    std::function<void()> unread;
    PasteRead rule = PasteRead::any;
  };
  using Snapshot = std::array<SharedFormats, 2>;  // clipboard, primary selection
  bool ensureServer();
  void later(std::chrono::milliseconds delay, void (ClipboardKeeper::*step)());
  void startNext();
  void snapshotTaken(Snapshot snapshot);
  void placed(bool held);
  void pressAndWaitForRead();
  void checkRead();
  void finishPaste(std::function<void()> unread = {});
  // Puts the person's contents back (`late`: the reader still gets the
  // words for a while), then runs `then` once the server holds them.
  void restore(bool late, std::function<void()> then);
  // Has the server hold `formats` on selection `i` (none: let it go); `done`
  // once it answered.
  // `guarded`: only over the owner known here, with the time of now (an
  // owner that came since is the person's: `done(false)`).
  void set(int i, SharedFormats formats, std::function<void(bool held)> done = {}, bool guarded = false);
  void transferred(const SelectionTransfer& transfer);
  void listed(const SelectionTransfer& transfer);
  // Whether the reads so far count as the paste under its rule.
  bool readCounts() const;
  void ownerChanged(int i, std::uint32_t owner, bool wasOurs);
  // Reads the text of the new owner of selection `i` on a worker thread:
  // during a paste whether it holds the words; after a restore whether it
  // copied the other selection or the words over it.
  void checkNewOwner(int i);
  void newOwnerRead(int i, std::uint64_t change, NewOwner owner);
  // A clipboard manager, not the person: the owner of CLIPBOARD_MANAGER, or
  // a process other than the target's that read from the server.
  bool isManager(const NewOwner& owner) const;
  // Claims selection `i` with the words again, over a manager's copy.
  void takeWordsBack(int i);
  // At the app's end, in place of the pastes' own waits: one whose keys
  // were pressed ends as at its read wait's end (read: the person's
  // contents come back; not read: its `unread` runs, which leaves the words
  // on the clipboard); one whose keys were not pressed yet ends unread; and
  // those not begun end unread after it.
  void cutPastesShort();
  void takeOverFromQt();
  void serveUntilRead(std::chrono::steady_clock::time_point until);
  // Runs the event loop until `done` holds or `bound` has passed; true when it holds.
  bool runLoopUntil(const std::function<bool()>& done, std::chrono::milliseconds bound);
  void reap();

  MainQueue& mainQueue_;
  std::size_t ownerBytes_;
  std::unique_ptr<SelectionServer> server_;
  bool serverFailed_ = false;
  std::deque<Paste> queue_;
  std::optional<Paste> current_;  // being placed, waiting to be served
  std::unique_ptr<Side> sides_[2];
  std::vector<std::unique_ptr<Worker>> workers_;
  int placing_ = 0;               // claims of the words under way
  int restoring_ = 0;             // restores whose claims are under way
  bool placedFailed_ = false;     // one of them failed
  bool wordsOut_ = false;         // the words are on the selections, not restored yet
  bool awaitingRead_ = false;     // the keys were pressed, the paste is not done yet
  std::function<void()> unread_;  // of the paste awaiting its read
  SharedFormats words_;
  std::optional<std::uint32_t> readerWindow_;
  std::chrono::steady_clock::time_point pressedAt_;
  std::optional<std::chrono::steady_clock::time_point> firstRead_, lastRead_;
  // The paste awaiting its read: its rule, its reads, and the reader's
  // requests for the selection's formats before its first read and after.
  PasteRead readRule_ = PasteRead::any;
  int reads_ = 0;
  int listingsBeforeRead_ = 0;
  int listingsAfterRead_ = 0;
  std::chrono::steady_clock::time_point settleUntil_;
  std::chrono::steady_clock::time_point placedAt_, lastOwnerChange_;
  // Processes other than the target's that read from the server since the
  // words went on (client, pid).
  std::vector<std::pair<std::uint32_t, std::optional<std::int64_t>>> readers_;
  // How long after the words went on a manager was seen copying them, at
  // most a second: the keys wait for it to copy them again, up to twice as
  // long (a second at least).
  std::chrono::milliseconds managerLag_{0};
  // A manager copied the words of the paste whose keys are still to come.
  bool managerCopiedThisPaste_ = false;
  // The person's contents taken before the words went on.
  std::optional<Snapshot> pending_;
  std::optional<MainQueue::TimerId> timer_;
  std::shared_ptr<ClipboardKeeper*> self_;
};

}  // namespace murmelo::platform
