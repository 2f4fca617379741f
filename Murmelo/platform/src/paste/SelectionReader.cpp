#include "paste/SelectionReader.hpp"

#include <X11/Xatom.h>
#include <poll.h>

#include <algorithm>
#include <iterator>
#include <unordered_set>

namespace murmelo::platform {

namespace {

using Clock = std::chrono::steady_clock;

// How often a wait looks at `stop`.
constexpr std::chrono::milliseconds kSlice{20};
// A property is read in pieces of this many 32-bit units.
constexpr long kPropertyPiece = 1L << 22;

// The protocol's own targets, and those that name server resources rather
// than carry data: never asked for.
const char* const kSkipped[] = {"TARGETS",          "MULTIPLE",        "TIMESTAMP", "SAVE_TARGETS", "DELETE",
                                "INSERT_SELECTION", "INSERT_PROPERTY", "PIXMAP",    "BITMAP",       "DRAWABLE",
                                "COLORMAP",         "WINDOW",          "ATOM",      "ATOM_PAIR"};

}  // namespace

struct SelectionReader::Reply {
  bool refused = false;    // the owner answered without the target
  bool oversized = false;  // it went past the owner's room: not read further
  Atom type = None;
  int format = 8;
  std::string bytes;                 // formats 8 and 16
  std::vector<unsigned long> items;  // format 32
};

std::unique_ptr<SelectionReader> SelectionReader::open(std::chrono::milliseconds wait, std::chrono::milliseconds budget,
                                                       std::size_t bytes) {
  x11::DisplayPtr display = x11::openDisplay();
  if (!display) return nullptr;
  return std::unique_ptr<SelectionReader>(new SelectionReader(std::move(display), wait, budget, bytes));
}

SelectionReader::SelectionReader(x11::DisplayPtr display, std::chrono::milliseconds wait,
                                 std::chrono::milliseconds budget, std::size_t bytes)
    : display_(std::move(display)), wait_(wait), budget_(budget), bytes_(bytes) {
  Display* d = display_.get();
  XSetWindowAttributes attributes{};
  attributes.event_mask = PropertyChangeMask;
  window_ = XCreateWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                          CWEventMask, &attributes);
  targets_ = x11::atom(d, "TARGETS");
  incr_ = x11::atom(d, "INCR");
  skipped_.resize(std::size(kSkipped));
  XInternAtoms(d, const_cast<char**>(kSkipped), static_cast<int>(std::size(kSkipped)), False, skipped_.data());
}

SelectionReader::~SelectionReader() { XDestroyWindow(display_.get(), window_); }

bool SelectionReader::nextEvent(XEvent& event, Clock::time_point deadline, const std::atomic<bool>& stop) {
  Display* d = display_.get();
  for (;;) {
    if (XPending(d) > 0) {
      XNextEvent(d, &event);
      return true;
    }
    const auto now = Clock::now();
    // A broken connection is ready at once, for ever: it answers nothing more.
    if (now >= deadline || stop.load() || x11::displayLost(d)) return false;
    const auto left = std::min<Clock::duration>(deadline - now, kSlice);
    pollfd connection{ConnectionNumber(d), POLLIN, 0};
    ::poll(&connection, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
  }
}

std::optional<SelectionReader::Reply> SelectionReader::takeProperty(Atom property, Clock::time_point limit,
                                                                    std::size_t& room) {
  Display* d = display_.get();
  Reply reply;
  long offset = 0;
  for (;;) {
    // A property can be made as large as the server's memory.
    if (offset > 0 && Clock::now() >= limit) return std::nullopt;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const int status = XGetWindowProperty(d, window_, property, offset, kPropertyPiece, False, AnyPropertyType, &type,
                                          &format, &count, &after, &data);
    if (status != Success || type == None) {
      if (data) XFree(data);
      return std::nullopt;
    }
    reply.type = type;
    reply.format = format;
    const std::size_t size =
        format == 32 ? count * sizeof(unsigned long) : count * static_cast<std::size_t>(format / 8);
    if (size > room) {
      if (data) XFree(data);
      XDeleteProperty(d, window_, property);
      XFlush(d);
      reply.oversized = true;
      return reply;
    }
    room -= size;
    if (format == 32) {
      const auto* items = reinterpret_cast<const unsigned long*>(data);
      reply.items.insert(reply.items.end(), items, items + count);
      offset += static_cast<long>(count);
    } else {
      const unsigned long size = count * static_cast<unsigned long>(format / 8);
      reply.bytes.append(reinterpret_cast<const char*>(data), size);
      offset += static_cast<long>(size / 4);
    }
    if (data) XFree(data);
    if (after == 0) break;
  }
  // Deleting it is what asks an owner that sends in pieces for the next one.
  XDeleteProperty(d, window_, property);
  XFlush(d);
  return reply;
}

std::optional<SelectionReader::Reply> SelectionReader::convert(Atom selection, Atom target, Clock::time_point limit,
                                                               std::size_t& room, const std::atomic<bool>& stop) {
  Display* d = display_.get();
  // The selection's name serves as the property its answers are put in.
  const Atom property = selection;
  XDeleteProperty(d, window_, property);
  XConvertSelection(d, selection, target, property, window_, CurrentTime);
  XFlush(d);
  auto deadline = std::min(Clock::now() + wait_, limit);
  XEvent event;
  for (;;) {
    if (!nextEvent(event, deadline, stop)) return std::nullopt;
    if (event.type == SelectionNotify && event.xselection.requestor == window_ &&
        event.xselection.selection == selection && event.xselection.target == target) {
      break;
    }
  }
  const Atom answer = event.xselection.property;
  if (answer == None) return Reply{.refused = true};
  std::optional<Reply> first = takeProperty(answer, limit, room);
  if (!first) return Reply{.refused = true};
  if (first->type != incr_ || first->oversized) return first;
  // In pieces: each comes once the one before was deleted, an empty one ends it.
  Reply whole;
  for (;;) {
    deadline = std::min(Clock::now() + wait_, limit);
    do {
      if (!nextEvent(event, deadline, stop)) return std::nullopt;
    } while (event.type != PropertyNotify || event.xproperty.window != window_ || event.xproperty.atom != answer ||
             event.xproperty.state != PropertyNewValue);
    std::optional<Reply> piece = takeProperty(answer, limit, room);
    if (!piece) return std::nullopt;
    if (piece->oversized) return Reply{.oversized = true};
    if (piece->bytes.empty() && piece->items.empty()) return whole;
    whole.type = piece->type;
    whole.format = piece->format;
    whole.bytes += piece->bytes;
    whole.items.insert(whole.items.end(), piece->items.begin(), piece->items.end());
  }
}

SelectionContents SelectionReader::read(const char* selectionName, const std::atomic<bool>& stop) {
  Display* d = display_.get();
  // What other clients give may raise protocol errors on this connection:
  // caught here, not fatal.
  x11::ErrorTrap trap(d);
  SelectionContents contents;
  const Atom selection = x11::atom(d, selectionName);
  const Window owner = XGetSelectionOwner(d, selection);
  if (owner == None) return contents;
  if (silent_.contains(owner)) {
    contents.owner = SelectionContents::Owner::silent;
    return contents;
  }
  if (oversized_.contains(owner)) {
    contents.owner = SelectionContents::Owner::answered;
    contents.complete = false;
    contents.oversized = true;
    return contents;
  }
  // One budget for all an owner holds: the clipboard and the primary
  // selection are often the same window's.
  OwnerBudget& budget = budgets_.try_emplace(owner, OwnerBudget{Clock::now() + budget_, bytes_}).first->second;
  const auto limit = budget.limit;
  std::size_t& room = budget.room;
  const std::optional<Reply> offered = convert(selection, targets_, limit, room, stop);
  if (!offered) {
    silent_.insert(owner);
    contents.owner = SelectionContents::Owner::silent;
    return contents;
  }
  contents.owner = SelectionContents::Owner::answered;
  std::vector<Atom> atoms;
  if (offered->oversized) {
    // Even the list of what it holds is too long to keep.
    oversized_.insert(owner);
    contents.complete = false;
    contents.oversized = true;
    return contents;
  }
  if (!offered->refused && offered->format == 32) {
    std::unordered_set<unsigned long> seen;
    for (const unsigned long item : offered->items) {
      if (item == None || std::find(skipped_.begin(), skipped_.end(), item) != skipped_.end()) continue;
      if (!seen.insert(item).second) continue;
      if (atoms.size() == kMaxSelectionTargets) {
        contents.listed = offered->items.size();
        break;
      }
      atoms.push_back(item);
    }
  } else {
    // An owner that does not list its targets may still give text.
    atoms = {x11::atom(d, "UTF8_STRING"), XA_STRING};
  }
  for (const Atom target : atoms) {
    if (!contents.complete) break;
    // The list came from another client: a name it made up has none. (Not
    // asked in one batch: Xlib's batch misplaces the names after one that
    // fails.)
    std::string name;
    if (char* text = XGetAtomName(d, target)) {
      name = text;
      XFree(text);
    }
    if (name.empty()) continue;
    const std::optional<Reply> reply = convert(selection, target, limit, room, stop);
    if (!reply) {
      silent_.insert(owner);
      contents.complete = false;
      continue;
    }
    if (reply->oversized) {
      // A transfer cut short may still send pieces: this owner is not asked again.
      oversized_.insert(owner);
      contents.complete = false;
      contents.oversized = true;
      break;
    }
    // Format 32 holds numbers and server resources, not data worth keeping.
    if (reply->refused || reply->format == 32) continue;
    contents.targets.emplace_back(std::move(name), reply->bytes);
  }
  return contents;
}

std::optional<std::string> SelectionReader::readText(const char* selectionName, const std::atomic<bool>& stop) {
  Display* d = display_.get();
  x11::ErrorTrap trap(d);
  const Atom selection = x11::atom(d, selectionName);
  const Window owner = XGetSelectionOwner(d, selection);
  if (owner == None || silent_.contains(owner)) return std::nullopt;
  OwnerBudget& budget = budgets_.try_emplace(owner, OwnerBudget{Clock::now() + budget_, bytes_}).first->second;
  for (const Atom target : {x11::atom(d, "UTF8_STRING"), XA_STRING}) {
    const std::optional<Reply> reply = convert(selection, target, budget.limit, budget.room, stop);
    if (!reply) {
      silent_.insert(owner);
      return std::nullopt;
    }
    if (reply->refused || reply->oversized || reply->format != 8) continue;
    std::string text = reply->bytes;
    if (!text.empty() && text.back() == '\0') text.pop_back();
    if (target == XA_STRING) {
      // Latin-1.
      std::string utf8;
      for (const unsigned char c : text) {
        if (c < 0x80) {
          utf8 += static_cast<char>(c);
        } else {
          utf8 += static_cast<char>(0xc0 | (c >> 6));
          utf8 += static_cast<char>(0x80 | (c & 0x3f));
        }
      }
      return utf8;
    }
    return text;
  }
  return std::nullopt;
}

}  // namespace murmelo::platform
