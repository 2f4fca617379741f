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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ProgramOptions.hpp"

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

// The options it takes, checked before the display is opened
// (ProgramOptions.hpp). None: go on, with the options given in `given`; else
// the status to end with.
std::optional<int> readArguments(int argc, char** argv, std::vector<murmelo::platform::testing::GivenOption>& given) {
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
  return murmelo::platform::testing::readOptions(argc, argv, "murmelo-selection-owner", kUsage,
                                                 {{"--offer", 2},
                                                  {"--piece", 1},
                                                  {"--ignore-all", 0},
                                                  {"--ignore-data", 0},
                                                  {"--bogus-target", 0},
                                                  {"--formats", 1},
                                                  {"--endless", 0},
                                                  {"--ready", 1}},
                                                 given);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<murmelo::platform::testing::GivenOption> given;
  if (const auto status = readArguments(argc, argv, given)) return *status;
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
  for (const auto& [name, values] : given) {
    if (name == "--offer") {
      std::ifstream in(std::string(values[1]), std::ios::binary);
      offers.push_back(
          {XInternAtom(d, std::string(values[0]).c_str(), False), std::string(std::istreambuf_iterator<char>(in), {})});
    } else if (name == "--piece") {
      piece = std::strtoul(std::string(values[0]).c_str(), nullptr, 10);
    } else if (name == "--ignore-all") {
      ignoreAll = true;
    } else if (name == "--ignore-data") {
      ignoreData = true;
    } else if (name == "--bogus-target") {
      bogusTarget = true;
    } else if (name == "--formats") {
      moreFormats = std::strtoul(std::string(values[0]).c_str(), nullptr, 10);
    } else if (name == "--endless") {
      endless = true;
    } else if (name == "--ready") {
      ready = std::string(values[0]);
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
