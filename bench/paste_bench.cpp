// Paste delivery on the test desktop: from the paste's start (the probe of
// the application in front on the accessibility bus, then the clipboard,
// served, and the keys) to the text in the target's field, and the probe
// alone. Targets: the Qt paste target, a GTK 3 and a GTK 4 window whose
// accessibility trees hold 3,000 more objects, and xterm (not on the bus).
// And the handover at the app's end: how long Xfce's settings daemon takes
// to keep a clipboard of 1 to 128 MB, idle and beside two busy processes
// per processor (the end's bound, 5 s, is lifted here).
// Run it there: scripts/test-desktop build/bin/paste_bench
#include <benchmark/benchmark.h>

#include <QClipboard>
#include <QGuiApplication>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "BenchMain.hpp"
#include "murmelo/platform/app/QtMainQueue.hpp"
#include "murmelo/platform/paste/AtspiTextPaster.hpp"
#include "murmelo/platform/paste/ClipboardKeeper.hpp"
#include "murmelo/platform/x11/X11Permissions.hpp"
#include "murmelo/platform/x11/X11Workspace.hpp"
#include "murmelo/testing/FakeFloatingNotes.hpp"
#include "support/DesktopTesting.hpp"

// Xlib after Qt: its macros break Qt's headers.
#include <X11/Xlib.h>

using namespace murmelo;
using namespace murmelo::platform;
using namespace murmelo::platform::testing;
using namespace std::chrono_literals;

namespace {

struct Rig {
  X11Workspace workspace;
  X11Permissions permissions;
  murmelo::testing::FakeFloatingNotes notes;
  QtMainQueue queue;
  AtspiTextPaster paster{workspace, permissions, notes, queue};
};

std::unique_ptr<PasteTarget> startTarget(const std::string& kind) {
  const std::string script = scriptPath("text_target.py");
  std::unique_ptr<PasteTarget> target;
  if (kind == "qt") target = std::make_unique<PasteTarget>();
  if (kind == "gtk3")
    target = std::make_unique<PasteTarget>(
        std::vector<std::string>{"/usr/bin/python3", script, "gtk3", "--menu", "--widgets", "3000"},
        std::map<std::string, std::string>{});
  if (kind == "gtk4") {
    target =
        std::make_unique<PasteTarget>(std::vector<std::string>{"/usr/bin/python3", script, "gtk4", "--widgets", "3000"},
                                      std::map<std::string, std::string>{{"GSK_RENDERER", "cairo"}});
  }
  if (kind == "xterm") {
    target =
        std::make_unique<PasteTarget>(std::vector<std::string>{"xterm", "-e", "/usr/bin/python3", script, "terminal"},
                                      std::map<std::string, std::string>{});
  }
  if (!target || !target->ready() || !waitFor([&] { return activeWindowProcess() == target->pid(); })) return nullptr;
  return target;
}

void pasteIntoTarget(benchmark::State& state, const std::string& kind, bool probeOnly) {
  if (auto missing = desktopMissing({"xdotool"})) {
    state.SkipWithError(missing->c_str());
    return;
  }
  ensureGuiApplication();
  Rig rig;
  auto target = startTarget(kind);
  if (!target) {
    state.SkipWithError("the target did not come up in front");
    return;
  }
  std::string expected;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (probeOnly) {
      bool answered = false;
      rig.paster.probe([&](PasteProbe) { answered = true; });
      waitFor([&] { return answered; }, 10s);
    } else {
      expected += "x";
      rig.paster.paste("x");
      if (!target->waitForText(expected, 10s)) {
        state.SkipWithError("the text did not arrive");
        return;
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    // The clipboard goes back before the next paste.
    waitFor([&] { return !rig.paster.restorePending(); }, 10s);
  }
}

// The handover of `megabytes` of text to xfsettingsd, timed, `busy`
// processes per processor beside it.
void handOver(benchmark::State& state, int megabytes, unsigned busy) {
  if (auto missing = desktopMissing({"xfsettingsd"})) {
    state.SkipWithError(missing->c_str());
    return;
  }
  ensureGuiApplication();
  Child manager({"xfsettingsd", "--no-daemon", "--disable-wm-check", "--replace"});
  const auto managed = [] {
    Display* d = XOpenDisplay(nullptr);
    const bool owned = d && XGetSelectionOwner(d, XInternAtom(d, "CLIPBOARD_MANAGER", False)) != None;
    if (d) XCloseDisplay(d);
    return owned;
  };
  if (!waitFor(managed, 30s)) {
    state.SkipWithError("xfsettingsd did not take CLIPBOARD_MANAGER");
    return;
  }
  std::vector<std::unique_ptr<Child>> load;
  for (unsigned i = 0; i < busy * std::max(1u, std::thread::hardware_concurrency()); ++i) {
    load.push_back(std::make_unique<Child>(std::vector<std::string>{"sh", "-c", "while :; do :; done"}));
  }
  const QString text(static_cast<qsizetype>(megabytes) << 20, QChar('m'));
  for (auto _ : state) {
    QtMainQueue queue;
    ClipboardKeeper keeper(queue);
    // Qt claims with the time of the last event it handled: once it has
    // taken in the last keeper's claim, its own is not older.
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!waitFor([&] {
          clipboard->setText(text);
          return clipboard->ownsClipboard();
        })) {
      state.SkipWithError("the clipboard could not be taken");
      return;
    }
    keeper.finishPastes();
    const auto start = std::chrono::steady_clock::now();
    const ClipboardHandover result = keeper.handClipboardToManager(120s);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (result != ClipboardHandover::saved) {
      state.SkipWithError("the manager did not keep the clipboard");
      return;
    }
  }
  state.counters["MB"] = megabytes;
}

void registerAll() {
  for (const unsigned busy : {0u, 2u}) {
    for (const int megabytes : {1, 8, 32, 64, 128}) {
      benchmark::RegisterBenchmark(
          ("Handover/xfsettingsd/" + std::to_string(megabytes) + "MB" + (busy ? "/busy" : "")).c_str(),
          [megabytes, busy](benchmark::State& state) { handOver(state, megabytes, busy); })
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond)
          ->Iterations(3);
    }
  }
  for (const char* kind : {"qt", "gtk3", "gtk4", "xterm"}) {
    for (const bool probeOnly : {true, false}) {
      benchmark::RegisterBenchmark(
          (std::string(probeOnly ? "Probe/" : "ProbeAndPaste/") + kind).c_str(),
          [kind, probeOnly](benchmark::State& state) { pasteIntoTarget(state, kind, probeOnly); })
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond)
          ->Iterations(10);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  registerAll();
  murmelo::bench::initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
