#include "paste/SelectionReader.hpp"

#include "paste/ClientMask.hpp"
#include "paste/TextTargets.hpp"

#include <X11/Xatom.h>
#include <X11/extensions/XRes.h>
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
// Contents sent in pieces get the time a slow owner takes for their size
// (4 MiB a second; a busy machine's settings daemon kept 16 a second), at
// most this long; the bytes kept of one owner bound the whole.
constexpr std::size_t kSlowOwnerBytesPerMs = (std::size_t{4} << 20) / 1000;
constexpr std::chrono::seconds kLargeBudget{60};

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

std::optional<SelectionReader::Reply> SelectionReader::convert(Atom selection, Atom target, Clock::time_point& limit,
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
  // The size it announces buys the time to read it at a slow owner's pace,
  // within a bound (one that never sends a piece costs its wait, as before).
  if (first->format == 32 && !first->items.empty()) {
    const auto pace = std::chrono::milliseconds(first->items.front() / kSlowOwnerBytesPerMs);
    limit = std::max(limit, Clock::now() + std::min<Clock::duration>(pace, kLargeBudget));
  }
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

std::string SelectionReader::nameOf(Atom atom) {
  // The list came from another client: a name it made up has none. (Not
  // asked in one batch: Xlib's batch misplaces the names after one that
  // fails.)
  std::string name;
  if (atom == None) return name;
  if (char* text = XGetAtomName(display_.get(), atom)) {
    name = text;
    XFree(text);
  }
  return name;
}

std::optional<std::vector<Atom>> SelectionReader::listTargets(Atom selection, Clock::time_point& limit,
                                                              std::size_t& room, const std::atomic<bool>& stop,
                                                              bool& oversized, std::size_t& listed) {
  const std::optional<Reply> offered = convert(selection, targets_, limit, room, stop);
  if (!offered) return std::nullopt;
  std::vector<Atom> atoms;
  if (offered->oversized) {
    oversized = true;
    return atoms;
  }
  if (!offered->refused && offered->format == 32) {
    listed = offered->items.size();
    std::unordered_set<unsigned long> seen;
    for (const unsigned long item : offered->items) {
      if (item == None || std::find(skipped_.begin(), skipped_.end(), item) != skipped_.end()) continue;
      if (!seen.insert(item).second) continue;
      atoms.push_back(item);
    }
  } else {
    // An owner that does not list its targets may still give text.
    atoms = {x11::atom(display_.get(), "UTF8_STRING"), XA_STRING};
  }
  return atoms;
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
  auto& limit = budget.limit;
  std::size_t& room = budget.room;
  bool listOversized = false;
  std::size_t listed = 0;
  std::optional<std::vector<Atom>> atoms = listTargets(selection, limit, room, stop, listOversized, listed);
  if (!atoms) {
    silent_.insert(owner);
    contents.owner = SelectionContents::Owner::silent;
    return contents;
  }
  contents.owner = SelectionContents::Owner::answered;
  if (listOversized) {
    // Even the list of what it holds is too long to keep.
    oversized_.insert(owner);
    contents.complete = false;
    contents.oversized = true;
    return contents;
  }
  if (atoms->size() > kMaxSelectionTargets) {
    contents.listed = listed;
    atoms->resize(kMaxSelectionTargets);
  }
  std::optional<int> textRank;
  for (const Atom target : *atoms) {
    if (!contents.complete) break;
    const std::string name = nameOf(target);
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
    if (const auto rank = textPreference(name); rank && (!textRank || *rank < *textRank)) {
      if (auto text = decodeText(d, name, nameOf(reply->type), reply->bytes)) {
        contents.text = std::move(text);
        textRank = rank;
      }
    }
    contents.targets.emplace_back(name, reply->bytes);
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
  bool oversized = false;
  std::size_t listed = 0;
  const std::optional<std::vector<Atom>> atoms =
      listTargets(selection, budget.limit, budget.room, stop, oversized, listed);
  if (!atoms) {
    silent_.insert(owner);
    return std::nullopt;
  }
  // Its text targets, the best first.
  std::vector<std::pair<int, std::pair<Atom, std::string>>> texts;
  for (const Atom target : *atoms) {
    std::string name = nameOf(target);
    if (const auto rank = textPreference(name)) texts.push_back({*rank, {target, std::move(name)}});
  }
  std::stable_sort(texts.begin(), texts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [rank, which] : texts) {
    const std::optional<Reply> reply = convert(selection, which.first, budget.limit, budget.room, stop);
    if (!reply) {
      silent_.insert(owner);
      return std::nullopt;
    }
    if (reply->refused || reply->oversized || reply->format != 8) continue;
    if (auto text = decodeText(d, which.second, nameOf(reply->type), reply->bytes)) return text;
  }
  return std::nullopt;
}

std::optional<WindowMaker> SelectionReader::ownerMaker(const char* selectionName) {
  Display* d = display_.get();
  const Window owner = XGetSelectionOwner(d, x11::atom(d, selectionName));
  if (owner == None) return std::nullopt;
  return makerOf(static_cast<std::uint32_t>(owner));
}

WindowMaker SelectionReader::makerOf(std::uint32_t window) {
  Display* d = display_.get();
  x11::ErrorTrap trap(d);
  WindowMaker maker{static_cast<std::uint32_t>(window & clientBits(d)), std::nullopt};
  int eventBase = 0, errorBase = 0;
  if (window == 0 || !XResQueryExtension(d, &eventBase, &errorBase)) return maker;
  XResClientIdSpec asked{window, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* values = nullptr;
  if (XResQueryClientIds(d, 1, &asked, &count, &values) != Success) return maker;
  for (long i = 0; i < count; ++i) {
    if (XResGetClientIdType(&values[i]) != XRES_CLIENT_ID_PID) continue;
    if (const pid_t found = XResGetClientPid(&values[i]); found > 0) maker.pid = found;
  }
  XResClientIdsDestroy(count, values);
  return maker;
}

}  // namespace murmelo::platform
