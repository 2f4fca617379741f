// What the tests of the running program share: its private folders with the
// fixture models, its log, murmelo-defaults against its settings, and a few
// shell helpers of the test desktop.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "support/DesktopTesting.hpp"

namespace murmelo::ui::uitest {

// A command's output without its trailing line breaks and blanks.
std::string trimmed(std::optional<std::string> text);

class AppHome {
 public:
  // Writes the fixture models.
  AppHome();
  std::filesystem::path models() const;
  // XDG folders of its own and a model hub where nothing listens.
  std::map<std::string, std::string> environment() const;
  // Runs murmelo-defaults ARGUMENTS against the app's settings; its output.
  std::optional<std::string> defaults(const std::string& arguments) const;
  // The app's log so far.
  std::string log() const;
  bool waitForLog(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // How often `text` is in the app's log so far.
  int countInLog(const std::string& text) const;
  // Writes the fixture's speech, "hello world.", into speech.wav in its folder.
  void writeSpeech() const;
  // Alt+Space; once the app records (a "status Recording..." beyond those
  // logged before), speech.wav into the default input; Alt+Space.
  void dictate() const;
  std::filesystem::path operator/(const std::string& name) const { return folder_ / name; }

 private:
  platform::testing::TempFolder folder_;
};

// The app's tray icon in trayer: its window's centre, or none while it is
// not docked.
std::optional<std::pair<int, int>> trayIconCentre();
// Clicks the tray icon and waits for the menu to be up and to hold the
// keyboard.
void openTrayMenu();
// trayer, the XEmbed tray of the tests, across the top right of the screen.
std::unique_ptr<platform::testing::Child> startTrayer();

// What the selection `which` ("clipboard", "primary") holds, as xclip reads
// it; "<none>" when nobody holds it or its owner does not answer.
std::string selectionText(const char* which);

// The id of the one window whose title is exactly `title`, or "".
std::string windowNamed(const std::string& title);
std::string activeWindow();
// Whether a client owns the X selection `name` (such as "CLIPBOARD_MANAGER").
bool selectionOwned(const char* name);

}  // namespace murmelo::ui::uitest
