// The key bindings toolkits report for menu items, read as chords; and the
// main queue on Qt's loop (jobs in order, timers, cancelled timers).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <chrono>
#include <vector>

#include "murmelo/platform/app/QtMainQueue.hpp"
#include "murmelo/platform/paste/PasteChord.hpp"

using namespace murmelo::platform;
using namespace std::chrono_literals;

// Checks that toolkit spellings of a key binding are read as chords, that terminals get a chord by
// window class, and that the queue runs its work through Qt's event loop. The chord tests are
// tables of cases run against fixed expected values. The queue test posts everything first and
// only then turns the loop.
TEST(PasteChord, ReadsTheBindingsOfEveryToolkit) {
  const KeyChord paste = pasteChord(false);
  const KeyChord terminal = pasteChord(true);
  struct Case {
    const char* binding;
    bool isPaste;
    bool isTerminalPaste;
  };
  for (const Case c : {
           Case{"<Control>v", true, false},
           Case{"<Primary>v", true, false},
           Case{"Ctrl+V", true, false},
           Case{"ctrl+v", true, false},
           Case{"p;<Alt>e:p;<Control>v", true, false},  // mnemonic; menu path; accelerator
           Case{"<Control><Shift>v", false, true},
           Case{"Ctrl+Shift+V", false, true},
           Case{"<Primary><Shift>V", false, true},
           Case{"<Alt><Control>v", false, false},
           Case{"Ctrl+C", false, false},
           Case{"v", false, false},  // a mnemonic alone
           Case{"", false, false},
           Case{"<Control", false, false},
       }) {
    // Each binding is held against both chords, so an extra modifier must spoil a match:
    // "Ctrl+Shift+V" fits the terminal chord but not the plain one.
    EXPECT_EQ(bindingMatches(c.binding, paste), c.isPaste) << c.binding;
    EXPECT_EQ(bindingMatches(c.binding, terminal), c.isTerminalPaste) << c.binding;
  }
  // The plus sign is both separator and key here: the first one ends "Ctrl", the last is the key
  // itself.
  EXPECT_EQ(parseKeyBinding("Ctrl++"), (KeyChord{true, false, false, false, "+"}));
}

TEST(QtMainQueue, RunsJobsInOrderAndTimersOnceUnlessCancelled) {
  // QCoreApplication keeps references to argc and argv, so they must live as long as the static
  // application does.
  static int argc = 1;
  static char name[] = "murmelo_platform_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  QtMainQueue queue;
  std::vector<std::string> ran;
  QElapsedTimer clock;
  clock.start();
  // Stays negative until the timer runs, which is what ends the loop below.
  qint64 timerAt = -1;
  queue.post([&] { ran.push_back("first"); });
  const auto cancelled = queue.postAfter(20ms, [&] { ran.push_back("cancelled"); });
  queue.postAfter(60ms, [&] {
    ran.push_back("timer");
    timerAt = clock.elapsed();
  });
  // Joined before the loop turns, so this job is already queued, behind "first".
  std::thread([&] { queue.post([&] { ran.push_back("from a thread"); }); }).join();
  // No events have been processed yet, so the 20 ms job cannot have run; uncancelled, it would
  // come before "timer".
  queue.cancel(cancelled);
  while (clock.elapsed() < 30000 && timerAt < 0) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  QCoreApplication::processEvents();
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "from a thread", "timer"}));
  EXPECT_GE(timerAt, 60);
}

// Terminals known by their window class paste with their own chord; the
// class's case does not matter, and other windows have none.
TEST(PasteChord, TerminalsAreKnownByTheirWindowClass) {
  // The first three flags are control, shift and alt, and the key's name is in lower case.
  const KeyChord shiftInsert{false, true, false, false, "insert"};
  const KeyChord controlAltV{true, false, true, false, "v"};
  struct Case {
    const char* instance;
    const char* windowClass;
    std::optional<KeyChord> chord;
  };
  for (const Case& c :
       {Case{"xterm", "XTerm", shiftInsert}, Case{"uxterm", "UXTerm", shiftInsert}, Case{"urxvt", "URxvt", controlAltV},
        Case{"gnome-terminal-server", "Gnome-terminal", pasteChord(true)},
        Case{"xfce4-terminal", "Xfce4-terminal", pasteChord(true)}, Case{"konsole", "konsole", pasteChord(true)},
        Case{"gedit", "Gedit", std::nullopt}, Case{"", "", std::nullopt}}) {
    SCOPED_TRACE(c.windowClass);
    EXPECT_EQ(terminalPasteChord(c.instance, c.windowClass), c.chord);
  }
}
