// The clipboard managers people run, started on the test desktop as a
// person's session starts them (no panel; a tray where one needs it), each
// in a home of its own, in its
// default settings or with its option that keeps the clipboard and the
// primary selection the same; and what the selections hold once the
// managers have had their say.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DesktopTesting.hpp"

namespace murmelo::platform::testing {

enum class ManagerKind { copyq, parcellite, clipit, diodon, gpaste, clipman };
enum class ManagerSetting { defaults, synchronising };

std::vector<ManagerKind> allClipboardManagers();
// "copyq", "parcellite", "clipit", "diodon", "gpaste", "clipman".
std::string managerName(ManagerKind kind);
std::string settingName(ManagerSetting setting);

// What the clipboard and the primary selection hold, as xclip reads them
// ("<none>" when nobody does).
struct Selections {
  std::string clipboard;
  std::string primary;
  bool operator==(const Selections&) const = default;
};

class RunningClipboardManager {
 public:
  // Writes its settings and starts it, unless its program is missing.
  RunningClipboardManager(ManagerKind kind, ManagerSetting setting);
  ~RunningClipboardManager();
  RunningClipboardManager(const RunningClipboardManager&) = delete;
  RunningClipboardManager& operator=(const RunningClipboardManager&) = delete;

  // Why it cannot run on this desktop (its program is missing), or none.
  const std::optional<std::string>& missing() const { return missing_; }
  // Waits until it follows the clipboard: it has read a text another client
  // put there (each takes a while after its start before it watches).
  bool ready();
  bool running() const;
  pid_t pid() const;
  // What it printed so far.
  std::string output() const;
  // Its newest history item, where a test can read it (CopyQ, GPaste);
  // none elsewhere.
  std::optional<std::string> newestItem() const;
  // What the clipboard holds once the program that held both selections
  // has gone, when it was `before`: the person's copy, for one that takes
  // the clipboard back from its history; Clipman with its selections in sync
  // takes the primary selection back too and copies that over the clipboard,
  // as it does when any program quits. None for one that takes nothing back.
  std::optional<std::string> clipboardAfterOwnerLeaves(const Selections& before) const;
  std::string name() const { return managerName(kind_) + "/" + settingName(setting_); }

 private:
  ManagerKind kind_;
  ManagerSetting setting_;
  TempFolder home_;
  std::optional<std::string> missing_;
  std::unique_ptr<Child> child_;
  std::unique_ptr<Child> tray_;
};

Selections currentSelections();

// Longer than the slowest manager takes to copy one selection over the
// other (CopyQ, about 2 s).
inline constexpr std::chrono::milliseconds kManagersQuiet{4000};

// Waits until neither selection has changed owner for `quiet` (managers copy
// one to the other, or take one over, a while after a change), at most
// `timeout`; whether it came to rest.
bool waitForSettledSelections(std::chrono::milliseconds quiet = kManagersQuiet,
                              std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Puts a text on the primary selection and, once the managers have had
// their say, one on the clipboard, held by another application (xclip), as
// a person's selecting and copying does.
bool holdSelections(const std::string& clipboard, const std::string& primary);
// The same, then waits until the managers have had their say; whether the
// selections hold `wanted` then.
bool holdSelectionsAsBefore(const Selections& wanted);

}  // namespace murmelo::platform::testing
