// Reads what another client holds on a selection, as any client does,
// through a connection of its own: first the targets it offers, then the
// bytes of each (in pieces where the owner sends them so). Every request
// waits a bounded time, so an owner that stopped answering costs at most
// that: it is passed over, and what it gave until then is kept. Blocking:
// for a worker thread, one reader per thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "x11/XDisplay.hpp"

namespace murmelo::platform {

struct SelectionContents {
  enum class Owner { none, answered, silent };
  Owner owner = Owner::none;
  // False when the owner stopped answering before every target was read.
  bool complete = true;
  // Each target read, by its name, in the owner's order.
  std::vector<std::pair<std::string, std::string>> targets;
};

class SelectionReader {
 public:
  // Each request waits at most `wait`; one owner's targets take at most
  // `budget` together. None without a display.
  static std::unique_ptr<SelectionReader> open(std::chrono::milliseconds wait, std::chrono::milliseconds budget);
  ~SelectionReader();
  SelectionReader(const SelectionReader&) = delete;
  SelectionReader& operator=(const SelectionReader&) = delete;

  // `selection`: "CLIPBOARD" or "PRIMARY". Returns early, with what it has,
  // once `stop` is set.
  SelectionContents read(const char* selection, const std::atomic<bool>& stop);

 private:
  struct Reply;
  SelectionReader(x11::DisplayPtr display, std::chrono::milliseconds wait, std::chrono::milliseconds budget);
  std::optional<Reply> convert(Atom selection, Atom target, std::chrono::steady_clock::time_point limit,
                               const std::atomic<bool>& stop);
  bool nextEvent(XEvent& event, std::chrono::steady_clock::time_point deadline, const std::atomic<bool>& stop);
  std::optional<Reply> takeProperty(Atom property);

  x11::DisplayPtr display_;
  std::chrono::milliseconds wait_;
  std::chrono::milliseconds budget_;
  Window window_ = 0;
  Atom targets_ = 0;
  Atom incr_ = 0;
  // Owners that stopped answering: not asked again by this reader.
  std::set<Window> silent_;
};

}  // namespace murmelo::platform
