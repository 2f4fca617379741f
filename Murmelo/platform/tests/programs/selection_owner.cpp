// murmelo-selection-owner: another application holding the clipboard and
// the primary selection, for the clipboard tests.
//   --offer TARGET FILE  offers FILE's bytes under TARGET (again for more;
//                        without it: UTF8_STRING "held by another application")
//   --piece BYTES        sends what is larger in pieces (INCR), this large (default 65536)
//   --ignore-all         answers no request at all, as a hung application
//   --ignore-data        lists its targets, then answers no request for them
//   --bogus-target       lists an atom that does not exist among its targets
//   --formats N          lists N more targets after its own (atoms that do not exist)
//   --endless            sends its data in pieces that never end
//   --ready FILE         created once both selections are held
// It runs until it is ended.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/command_line.hpp"

namespace {

struct Offer {
  Atom target;
  std::string bytes;
};

// A transfer in pieces: the next goes once the requestor deleted the last.
struct Transfer {
  Window requestor;
  Atom property;
  Atom type;
  const std::string* bytes;
  std::size_t sent;
  bool endless;
};

// The options it takes, checked before the display is opened: --help prints
// the usage; an option it does not know, or one without its values, is named.
// None: go on; else the status to end with.
std::optional<int> checkArguments(int argc, char** argv) {
  constexpr std::string_view kUsage =
      "usage: murmelo-selection-owner [OPTION...]\n"
      "  holds the clipboard and the primary selection until it is ended\n"
      "  --offer TARGET FILE  offers FILE's bytes under TARGET (again for more; without it:\n"
      "                       UTF8_STRING \"held by another application\")\n"
      "  --piece BYTES        sends what is larger in pieces (INCR), this large (default 65536)\n"
      "  --ignore-all         answers no request at all, as a hung application\n"
      "  --ignore-data        lists its targets, then answers no request for them\n"
      "  --bogus-target       lists an atom that does not exist among its targets\n"
      "  --formats N          lists N more targets after its own (atoms that do not exist)\n"
      "  --endless            sends its data in pieces that never end\n"
      "  --ready FILE         created once both selections are held\n";
  const std::map<std::string_view, int> values = {{"--offer", 2},       {"--piece", 1},        {"--ignore-all", 0},
                                                  {"--ignore-data", 0}, {"--bogus-target", 0}, {"--formats", 1},
                                                  {"--endless", 0},     {"--ready", 1}};
  support::Arguments args(argc, argv);
  while (args.next()) {
    if (args.is_help()) return support::print_help(kUsage);
    const auto found = args.is_operand() ? values.end() : values.find(args.current());
    if (found == values.end()) return support::usage_error("murmelo-selection-owner", args.unknown(), kUsage);
    for (int taken = 0; taken < found->second; ++taken) {
      if (!args.value())
        return support::usage_error("murmelo-selection-owner", support::missing_value(found->first), kUsage);
    }
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (const auto status = checkArguments(argc, argv)) return *status;
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  std::vector<Offer> offers;
  std::size_t piece = 65536;
  bool ignoreAll = false, ignoreData = false, bogusTarget = false, endless = false;
  unsigned long moreFormats = 0;
  std::optional<std::string> ready;
  // Checked above: every option is known and has its values.
  support::Arguments args(argc, argv);
  while (args.next()) {
    if (args.is("--offer")) {
      const std::string target(*args.value());
      std::ifstream in(std::string(*args.value()), std::ios::binary);
      offers.push_back({XInternAtom(d, target.c_str(), False), std::string(std::istreambuf_iterator<char>(in), {})});
    } else if (args.is("--piece")) {
      piece = std::strtoul(std::string(*args.value()).c_str(), nullptr, 10);
    } else if (args.is("--ignore-all")) {
      ignoreAll = true;
    } else if (args.is("--ignore-data")) {
      ignoreData = true;
    } else if (args.is("--bogus-target")) {
      bogusTarget = true;
    } else if (args.is("--formats")) {
      moreFormats = std::strtoul(std::string(*args.value()).c_str(), nullptr, 10);
    } else if (args.is("--endless")) {
      endless = true;
    } else if (args.is("--ready")) {
      ready = std::string(*args.value());
    }
  }
  if (offers.empty()) offers.push_back({XInternAtom(d, "UTF8_STRING", False), "held by another application"});

  const Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
  const Atom selections[] = {XInternAtom(d, "CLIPBOARD", False), XA_PRIMARY};
  const Atom targets = XInternAtom(d, "TARGETS", False);
  const Atom incr = XInternAtom(d, "INCR", False);
  for (const Atom selection : selections) {
    XSetSelectionOwner(d, selection, window, CurrentTime);
    if (XGetSelectionOwner(d, selection) != window) {
      std::fprintf(stderr, "could not take the selection\n");
      return 1;
    }
  }
  XSync(d, False);
  if (ready) std::ofstream(*ready) << "ready\n";
  if (ignoreAll) {
    for (;;) pause();
  }

  std::vector<Transfer> transfers;
  for (;;) {
    XEvent event;
    XNextEvent(d, &event);
    if (event.type == PropertyNotify && event.xproperty.state == PropertyDelete) {
      for (auto it = transfers.begin(); it != transfers.end(); ++it) {
        if (it->requestor != event.xproperty.window || it->property != event.xproperty.atom) continue;
        if (it->endless && it->sent == it->bytes->size()) it->sent = 0;
        const std::size_t size = std::min(piece, it->bytes->size() - it->sent);
        XChangeProperty(d, it->requestor, it->property, it->type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(it->bytes->data() + it->sent), static_cast<int>(size));
        it->sent += size;
        // The empty piece ends it.
        if (size == 0) transfers.erase(it);
        XFlush(d);
        break;
      }
      continue;
    }
    if (event.type != SelectionRequest) continue;
    const XSelectionRequestEvent& request = event.xselectionrequest;
    XSelectionEvent answer{};
    answer.type = SelectionNotify;
    answer.requestor = request.requestor;
    answer.selection = request.selection;
    answer.target = request.target;
    answer.time = request.time;
    answer.property = None;
    const Atom property = request.property != None ? request.property : request.target;
    if (request.target == targets) {
      std::vector<Atom> list{targets};
      if (bogusTarget) list.push_back(0x1ffffff0);
      for (const Offer& offer : offers) list.push_back(offer.target);
      // Atoms are at most 29 bits; the server hands them out from the bottom.
      for (unsigned long n = 0; n < moreFormats; ++n) list.push_back(0x10000000 + n);
      XChangeProperty(d, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
      answer.property = property;
    } else {
      if (ignoreData) continue;
      for (const Offer& offer : offers) {
        if (offer.target != request.target) continue;
        if (endless || offer.bytes.size() > piece) {
          XSelectInput(d, request.requestor, PropertyChangeMask);
          const long size = static_cast<long>(offer.bytes.size());
          XChangeProperty(d, request.requestor, property, incr, 32, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(&size), 1);
          transfers.push_back({request.requestor, property, offer.target, &offer.bytes, 0, endless});
        } else {
          XChangeProperty(d, request.requestor, property, offer.target, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(offer.bytes.data()),
                          static_cast<int>(offer.bytes.size()));
        }
        answer.property = property;
      }
    }
    XSendEvent(d, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&answer));
    XFlush(d);
  }
}
