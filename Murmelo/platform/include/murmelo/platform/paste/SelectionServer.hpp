// The owner of the clipboard and the primary selection for the paste: a
// connection to the display of its own, a hidden window and a thread of its
// own, so that it answers while the main thread waits (Qt reading a
// selection from this very process waits for the answer with the main
// thread held). Qt's clipboard could not do what the paste needs: answer one
// process otherwise than the others, tell which transfer was sent whole, or
// send large contents in pieces.
//
// It answers TARGETS, TIMESTAMP and MULTIPLE, every text target from the one
// UTF-8 text it holds (UTF8_STRING, text/plain and its UTF-8 charset forms;
// STRING, TEXT, COMPOUND_TEXT and the other charset forms where the text can
// be written so), and every other format it holds under its
// own name; anything else is refused. What is larger than a piece goes in
// pieces (INCR), one each time the requestor deleted the last; a transfer
// whose requestor stops reading is dropped after a while, or sooner when
// room is needed, and holds no copy of the data meanwhile.
//
// Any client may send it anything: what one request can cost is bounded
// (the pairs of a MULTIPLE answered, the transfers of one client), no name
// of an atom it did not intern is kept, a request from before its claim or
// for its own window is refused, and only what reached the requestor
// without an error counts as sent.
//
// Every answer is reported to the main thread (the main queue), with the
// requestor's client and process (the X Resource extension; none for a
// client on another machine) and whether it was sent whole: the answer
// itself for a plain transfer, the closing empty piece for one in pieces.
// Another client taking a selection over is reported too (XFixes), and the
// server then holds nothing there; a new set of formats is announced with a
// new claim, never by letting the selection go first (a clipboard manager
// that refills an emptied clipboard would fill it meanwhile).
//
// For a while after a paste nobody read, the process the keys went to can
// be given other formats (the dictated words) than everyone else (the
// person's own contents again): the reader. Its process is that of the
// client which made the window the keys went to (its _NET_WM_PID when the
// extension cannot tell); where no process can be known, its client.
//
// Thread safety: every member may be called from any thread; the listener
// is called on the main queue's thread, never after the server is gone.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "murmelo/platform/paste/ClipboardHandover.hpp"
#include "murmelo/seams/MainQueue.hpp"

namespace murmelo::platform {

enum class Selection { clipboard = 0, primary = 1 };

// What a selection holds, as the server offers it.
struct SelectionFormats {
  // UTF-8, offered under every text target.
  std::optional<std::string> text;
  // Every other format: its target's name and bytes (sent with the same type).
  std::vector<std::pair<std::string, std::string>> others;

  bool empty() const { return !text && others.empty(); }
  bool operator==(const SelectionFormats&) const = default;
};
using SharedFormats = std::shared_ptr<const SelectionFormats>;

// Whether `target` names text (UTF8_STRING, STRING, TEXT, COMPOUND_TEXT,
// text/plain and its charset forms): the one list, in TextTargets.
bool isTextTarget(const std::string& target);

// One answer to a request for a selection's data.
struct SelectionTransfer {
  Selection selection = Selection::clipboard;
  std::string target;
  std::uint32_t requestor = 0;  // its window
  std::uint32_t client = 0;     // the requestor's client (the base of its resource ids)
  std::optional<std::int64_t> pid;
  bool text = false;
  // The data reached the requestor whole; false: refused, or given up.
  bool whole = false;
  // The requestor is the reader: the process (or client) of the window watched.
  bool byReader = false;
  // It was given the reader's own formats.
  bool late = false;
};

class SelectionServer {
 public:
  struct Listener {
    // Each answer with data, or refusal, to a request for data (not TARGETS or TIMESTAMP).
    std::function<void(const SelectionTransfer&)> transferred;
    // Another client took `selection` (owner: its window), or nobody holds it
    // any more (owner 0). `wasOurs`: the server held it until then.
    std::function<void(Selection, std::uint32_t owner, bool wasOurs)> ownerChanged;
    // Each answer to a request for TARGETS (its target: "TARGETS"; whole):
    // some applications ask what a selection holds before they read it.
    std::function<void(const SelectionTransfer&)> listed;
    // The connection to the X server broke (it went away): the server's
    // thread has ended, and it holds nothing any more.
    std::function<void()> displayGone;
  };

  // None without a display.
  static std::unique_ptr<SelectionServer> start(MainQueue& mainQueue, Listener listener);
  ~SelectionServer();
  SelectionServer(const SelectionServer&) = delete;
  SelectionServer& operator=(const SelectionServer&) = delete;

  // Holds `selection` with `formats`, with a new claim also when it held it
  // (none: lets it go); what was kept for the reader goes. `done` runs on
  // the main thread with whether the server holds the selection now.
  // `decidedAt`: the claim carries the server's time of that moment, so a
  // claim another client made since is newer and stays; `over`: only while
  // that window (0: nobody, the server's own: the server) still holds it.
  void set(Selection selection, SharedFormats formats, std::function<void(bool held)> done = {},
           std::optional<std::chrono::steady_clock::time_point> decidedAt = std::nullopt,
           std::optional<std::uint32_t> over = std::nullopt);
  // The reader: the process of the client that made `window` (none: nobody).
  void watchReader(std::optional<std::uint32_t> window);
  // Until `until`, the reader gets `formats` from `selection` while the
  // server holds it, and everyone else what was set.
  void serveReader(Selection selection, SharedFormats formats, std::chrono::steady_clock::time_point until);
  // Asks the owner of CLIPBOARD_MANAGER to keep the clipboard the server
  // holds (SAVE_TARGETS) and serves it what it reads, first of all other
  // reads, until it answers or `deadline` passes, when the transfers under
  // way are dropped. `done` on the main thread, with the formats offered and
  // those the manager's client read whole.
  void handOver(std::chrono::steady_clock::time_point deadline, std::function<void(HandoverOutcome)> done);
  // The server's window (for tests: its own requests are not another client's).
  std::uint32_t window() const;

  struct State;

 private:
  explicit SelectionServer(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace murmelo::platform
