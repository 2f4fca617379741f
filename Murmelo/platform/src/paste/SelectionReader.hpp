// Reads what another client holds on a selection, as any client does,
// through a connection of its own: first the targets it offers (the first
// kMaxSelectionTargets of them), then the bytes of each (in pieces where the
// owner sends them so). Every request waits a bounded time, and the whole
// reading of one owner, its list and every piece of every target, ends
// within one budget, whichever selections it holds (a target sent in pieces
// adds the time its announced size takes at a slow owner's pace, within a
// bound): an owner that stops answering or goes on sending costs at most
// that. It is passed over, and what it gave until then is kept. The text
// is read from the best of the owner's text targets (TextTargets). Blocking: for a worker thread, one reader
// per thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "x11/XDisplay.hpp"

namespace murmelo::platform {

// A real owner lists tens of targets; those past this many are not read.
inline constexpr std::size_t kMaxSelectionTargets = 256;

struct SelectionContents {
  enum class Owner { none, answered, silent };
  Owner owner = Owner::none;
  // False when the owner stopped answering before every target was read.
  bool complete = true;
  // Each target read, by its name, in the owner's order.
  std::vector<std::pair<std::string, std::string>> targets;
  // The text, as UTF-8, from the best of its text targets (TextTargets).
  std::optional<std::string> text;
  // The length of the owner's list when targets past the limit were left
  // unread, else 0.
  std::size_t listed = 0;
  // The owner holds more than the reader keeps: the format that went past
  // it and those after it are not read.
  bool oversized = false;
};

// Who made a window: the client (the base of its resource ids) and, where
// the server can tell, the process.
struct WindowMaker {
  std::uint32_t client = 0;
  std::optional<std::int64_t> pid;
  bool same(const WindowMaker& other) const {
    if (pid && other.pid) return *pid == *other.pid;
    return client != 0 && client == other.client;
  }
};

class SelectionReader {
 public:
  // Each request waits at most `wait`; the reading of one owner takes at
  // most `budget` altogether and keeps at most `bytes`. None without a display.
  static std::unique_ptr<SelectionReader> open(std::chrono::milliseconds wait, std::chrono::milliseconds budget,
                                               std::size_t bytes);
  ~SelectionReader();
  SelectionReader(const SelectionReader&) = delete;
  SelectionReader& operator=(const SelectionReader&) = delete;

  // `selection`: "CLIPBOARD" or "PRIMARY". Returns early, with what it has,
  // once `stop` is set.
  SelectionContents read(const char* selection, const std::atomic<bool>& stop);
  // Only the text the owner of `selection` offers (UTF-8, from the best of
  // its text targets); none when it offers none or nobody holds the selection.
  std::optional<std::string> readText(const char* selection, const std::atomic<bool>& stop);
  // Who made the window that holds `selection` now (also CLIPBOARD_MANAGER),
  // none when nobody holds it.
  std::optional<WindowMaker> ownerMaker(const char* selection);
  WindowMaker makerOf(std::uint32_t window);

 private:
  struct Reply;
  SelectionReader(x11::DisplayPtr display, std::chrono::milliseconds wait, std::chrono::milliseconds budget,
                  std::size_t bytes);
  std::optional<Reply> convert(Atom selection, Atom target, std::chrono::steady_clock::time_point& limit,
                               std::size_t& room, const std::atomic<bool>& stop);
  // The targets the owner lists, less the protocol's own (none: it did not
  // answer); `oversized`: too long a list to keep; `listed`: the list's length.
  std::optional<std::vector<Atom>> listTargets(Atom selection, std::chrono::steady_clock::time_point& limit,
                                               std::size_t& room, const std::atomic<bool>& stop, bool& oversized,
                                               std::size_t& listed);
  std::string nameOf(Atom atom);
  bool nextEvent(XEvent& event, std::chrono::steady_clock::time_point deadline, const std::atomic<bool>& stop);
  std::optional<Reply> takeProperty(Atom property, std::chrono::steady_clock::time_point limit, std::size_t& room);

  x11::DisplayPtr display_;
  std::chrono::milliseconds wait_;
  std::chrono::milliseconds budget_;
  std::size_t bytes_;
  Window window_ = 0;
  Atom targets_ = 0;
  Atom incr_ = 0;
  // Targets never asked for: the protocol's own, and those that name server
  // resources rather than carry data.
  std::vector<Atom> skipped_;
  // Owners that stopped answering: not asked again by this reader.
  std::set<Window> silent_;
  // When each owner's budget runs out, and how many more of its bytes are kept.
  struct OwnerBudget {
    std::chrono::steady_clock::time_point limit;
    std::size_t room;
  };
  std::map<Window, OwnerBudget> budgets_;
  // Owners that hold more than is kept: not asked again by this reader.
  std::set<Window> oversized_;
};

}  // namespace murmelo::platform
