#include "murmelo/platform/paste/AtspiTextPaster.hpp"

#include <fmt/format.h>
#include <QGuiApplication>
#include <QRect>
#include <QScreen>
#include <algorithm>
#include <utility>

#include "paste/AccessibilityBus.hpp"
#include "paste/SyntheticKeys.hpp"
#include "unilog/Log.hpp"

namespace murmelo::platform {

namespace {

const unilog::Logger& logger() {
  static const unilog::Logger log("com.kelvra.murmelo", "ax");
  return log;
}

// What the main thread adds to the bus's budget before it stops waiting.
constexpr std::chrono::milliseconds kProbeGrace{500};

}  // namespace

// One probe waiting for its answer: from the bus, or its time running out.
struct AtspiTextPaster::Pending {
  std::function<void(PasteProbe)> done;
  std::optional<MainQueue::TimerId> timer;
  bool finished = false;

  void finish(PasteProbe probe) {
    if (finished) return;
    finished = true;
    done(std::move(probe));
  }
};

AtspiTextPaster::AtspiTextPaster(X11Workspace& workspace, Permissions& permissions, FloatingNotes& notes,
                                 MainQueue& mainQueue, std::chrono::milliseconds probeBudget)
    : workspace_(workspace),
      permissions_(permissions),
      notes_(notes),
      mainQueue_(mainQueue),
      probeBudget_(probeBudget),
      clipboard_(mainQueue),
      keys_(std::make_unique<SyntheticKeys>()),
      bus_(std::make_unique<AccessibilityBus>()),
      self_(std::make_shared<AtspiTextPaster*>(this)) {}

AtspiTextPaster::~AtspiTextPaster() = default;

void AtspiTextPaster::enableAccessibility() {
  // The bus's thread switches the desktop's accessibility on as it connects,
  // when this object is made.
}

bool AtspiTextPaster::canTargetFrontmostApp() {
  const auto front = workspace_.frontmostApplication();
  if (!front) return false;
  if (front->bundleID == workspace_.ownBundleID()) return false;
  // The desktop and the file managers take files, not text: a paste there
  // would do something else or nothing, and the dictation would be lost.
  if (workspace_.activeWindowIsDesktop()) {
    logger().notice(fmt::format("front={} is the desktop", front->bundleID.value_or("nil")));
    return false;
  }
  if (front->bundleID && workspace_.isFileManager(*front->bundleID)) {
    logger().notice(fmt::format("front={} is a file manager", *front->bundleID));
    return false;
  }
  return true;
}

std::optional<KeyChord> AtspiTextPaster::terminalChordByWindow() {
  if (const auto windowClass = workspace_.activeWindowClass()) {
    if (auto chord = terminalPasteChord(windowClass->first, windowClass->second)) return chord;
  }
  const auto front = workspace_.frontmostApplication();
  if (front && front->bundleID) {
    if (const auto entry = workspace_.desktopEntries().entry(*front->bundleID); entry && entry->isTerminalEmulator()) {
      return pasteChord(true);
    }
  }
  return std::nullopt;
}

KeyChord AtspiTextPaster::chordForFrontmostApp() {
  if (auto chord = terminalChordByWindow()) return *chord;
  const auto front = workspace_.frontmostApplication();
  const bool terminal = front && front->processID == lastProbedProcess_ && lastProbeFoundTerminal_;
  return pasteChord(terminal);
}

void AtspiTextPaster::probe(std::function<void(PasteProbe)> done) {
  auto pending = std::make_shared<Pending>();
  pending->done = std::move(done);
  probedWindow_ = workspace_.activeWindow();
  const auto front = workspace_.frontmostApplication();
  if (!front || !canTargetFrontmostApp() || !permissions_.accessibilityTrusted()) {
    if (!front) logger().notice("no focused element (status=0)");
    mainQueue_.post([pending] { pending->finish(PasteProbe{}); });
    return;
  }
  const std::string frontID = front->bundleID.value_or("nil");
  if (front->processID <= 0) {
    // Without a process nothing can be asked: the active window takes the paste.
    logger().notice(fmt::format("front={} not on the accessibility bus", frontID));
    mainQueue_.post([pending] { pending->finish(PasteProbe{std::nullopt, true, std::nullopt}); });
    return;
  }
  const std::int64_t pid = front->processID;
  pending->timer = mainQueue_.postAfter(probeBudget_ + kProbeGrace, [pending, frontID] {
    if (pending->finished) return;
    logger().notice(fmt::format("front={} did not answer the accessibility probe in time", frontID));
    pending->finish(PasteProbe{});
  });
  AccessibleQuestion question{pid, terminalChordByWindow().has_value(), probeBudget_};
  std::weak_ptr<AtspiTextPaster*> weak = self_;
  MainQueue* queue = &mainQueue_;
  bus_->ask(question, [weak, pending, frontID, pid, queue](AccessibleFindings findings) {
    queue->post([weak, pending, frontID, pid, findings = std::move(findings)] {
      auto self = weak.lock();
      if (!self || pending->finished) return;
      AtspiTextPaster& paster = **self;
      if (pending->timer) paster.mainQueue_.cancel(*pending->timer);
      PasteProbe probe;
      if (!findings.onBus) {
        if (findings.answered) {
          // Not on the accessibility bus: the active window takes the paste.
          logger().notice(fmt::format("front={} not on the accessibility bus", frontID));
          probe.focusedTextElement = true;
        } else {
          logger().notice(fmt::format("front={} did not answer the accessibility probe in time", frontID));
        }
      } else {
        if (!findings.answered) {
          logger().notice(fmt::format("front={} did not answer every accessibility question in time", frontID));
        }
        if (findings.focusedFound) {
          logger().notice(
              fmt::format("front={} role={} subrole={} roleDesc={} selectedTextSettable={} valueSettable={}", frontID,
                          findings.role, "nil", findings.roleDescription, findings.editable, findings.editableText));
        } else if (findings.answered && !findings.pasteItemEnabled) {
          logger().notice("no focused element (status=0); front=" + frontID +
                          " shows none, so the paste is tried and counts only where a field takes it");
          probe.focusHidden = true;
        } else {
          logger().notice("no focused element (status=0)");
        }
        probe.pasteMenuEnabled = findings.pasteItemEnabled;
        probe.focusedTextElement = findings.focusedCanTakeText;
        if (findings.focusedCanTakeText && findings.focusedExtents) {
          const auto& [x, y, width, height] = *findings.focusedExtents;
          probe.focusedElementFrame = screenRect(x, y, width, height);
        }
      }
      paster.lastProbedProcess_ = pid;
      paster.lastProbeFoundTerminal_ = findings.focusedIsTerminal;
      pending->finish(std::move(probe));
    });
  });
}

ScreenRect AtspiTextPaster::screenRect(double x, double y, double width, double height) {
  double top = 0;
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    const auto screens = QGuiApplication::screens();
    if (!screens.isEmpty()) {
      const QRect first = screens.front()->geometry();
      top = first.y() + first.height();
    }
  }
  return ScreenRect{x, top - y - height, width, height};
}

void AtspiTextPaster::paste(const std::string& text, const PasteProbe& probe) {
  // The window the probe was about: the keys go there or nowhere (reading
  // the clipboard's owner may take seconds, long enough to switch windows).
  std::optional<std::uint64_t> meant = std::exchange(probedWindow_, std::nullopt);
  if (!meant) meant = workspace_.activeWindow();
  // At the end, once the pastes' time is over, or where nothing pastes: a
  // note (the clipboard at the end).
  if (pastesOver_ || !probe.canPaste() || !canTargetFrontmostApp() || !permissions_.accessibilityTrusted()) {
    keepUnpasted(text);
    return;
  }
  const KeyChord chord = chordForFrontmostApp();
  const auto press = [this, chord, meant, text] {
    if (workspace_.activeWindow() != meant) {
      logger().notice("another window came in front before the paste keys; the text goes to a note");
      keepUnpasted(text);
      return false;
    }
    if (!keys_->pressChord(chord)) {
      // No paste happened: the words must not be lost with it.
      logger().error("the paste keys could not be pressed; the text goes to a note");
      keepUnpasted(text);
      return false;
    }
    return true;
  };
  // The keys reached nobody who pastes (a grab held them, or the window binds
  // them to something else): the words must not be lost either.
  const auto unread = [this, text] {
    logger().notice("nothing was pasted; the text goes to a note");
    keepUnpasted(text);
  };
  clipboard_.paste(text, press, meant ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*meant)) : std::nullopt,
                   unread, probe.focusHidden && !probe.focusedTextElement ? PasteRead::field : PasteRead::any);
}

void AtspiTextPaster::keepUnpasted(const std::string& text) {
  if (!ending_) {
    notes_.show(text);
    return;
  }
  // Nobody would see a note: the words become an ordinary copy, as the note's
  // Copy button makes, which the clipboard's restore leaves alone and a
  // clipboard manager keeps.
  logger().notice("the app ends: the text that was not pasted is left on the clipboard instead of a note");
  if (!unpastedAtEnd_.empty()) unpastedAtEnd_ += '\n';
  unpastedAtEnd_ += text;
  clipboard_.keepOnClipboard(unpastedAtEnd_);
}

bool AtspiTextPaster::finishPastes(std::optional<std::chrono::steady_clock::time_point> until) {
  using Clock = std::chrono::steady_clock;
  ending_ = true;
  if (!until) {
    const bool finished = clipboard_.finishPastes();
    for (const std::string& text : std::exchange(keptAtEnd_, {})) keepUnpasted(text);
    clipboard_.handClipboardToManager();
    return finished;
  }
  // The words first (a paste's, left on the clipboard when it is cut
  // short), then the person's clipboard back, then handed over.
  const bool finished = clipboard_.finishPastes(*until - kEndHandoverShare);
  // Words delivered from now on (a dictation transcribed late) are not pasted.
  pastesOver_ = true;
  for (const std::string& text : std::exchange(keptAtEnd_, {})) keepUnpasted(text);
  const auto left =
      std::max(std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()), std::chrono::milliseconds(0));
  // Most of it for the manager to read; the serving after it in the rest.
  const auto serve = std::min(left / 4, kClipboardEndServe);
  clipboard_.handClipboardToManager(std::min(left - serve, kClipboardHandoverWait), serve);
  return finished;
}

void AtspiTextPaster::keepAtEnd(std::string text) { keptAtEnd_.push_back(std::move(text)); }

void AtspiTextPaster::paste(const std::string& text) {
  std::weak_ptr<AtspiTextPaster*> weak = self_;
  probe([weak, text](PasteProbe probe) {
    if (auto self = weak.lock()) (*self)->paste(text, probe);
  });
}

}  // namespace murmelo::platform
