// murmelo-dictate [--models DIR] [--target APPID] [--] FILE
//
// Runs the app's state hub without a desktop: prints each status text while
// the model loads, then "records" FILE (any audio file, converted to 16 kHz
// mono) in one dictation and prints how it was delivered: "paste: TEXT" when
// an application (APPID) is in front, "note: TEXT" when nothing is, or
// "rewrite: TEXT" when APPID belongs to a stored prompt group whose minimum
// the transcript exceeds. The glossary and prompt groups come from the
// user's defaults. Exit status: 0 delivered (or nothing heard), 1 an error
// status, 2 usage.
#include <fmt/core.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "murmelo/app/AppState.hpp"
#include "murmelo/async/EventLoop.hpp"
#include "murmelo/defaults/DefaultsKeys.hpp"
#include "murmelo/defaults/FileUserDefaults.hpp"
#include "murmelo/prompt/StoredPromptModeSettings.hpp"
#include "murmelo/testing/FakeApplicationPolicy.hpp"
#include "murmelo/testing/FakeAudioRecorder.hpp"
#include "murmelo/testing/FakeHandleTriggerMonitor.hpp"
#include "murmelo/testing/FakeHotkeyService.hpp"
#include "murmelo/testing/FakeMediaPlaybackController.hpp"
#include "murmelo/testing/FakePermissions.hpp"
#include "murmelo/testing/FakePromptMode.hpp"
#include "murmelo/testing/FakeSystemServices.hpp"
#include "murmelo/testing/FakeWorkspace.hpp"
#include "murmelo/transcriber/VocalithRecognizer.hpp"
#include "support/command_line.hpp"
#include "vocalith/audio/AudioConverter.hpp"

using namespace murmelo;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUsage =
    "usage: murmelo-dictate [--models DIR] [--target APPID] [--] FILE\n"
    "  DIR: a folder holding the v3 models; without it they come from the cache,\n"
    "       downloaded from the model hub when missing\n"
    "  APPID: the application in front (its desktop-file id); without it nothing is\n"
    "       in front and the text goes to a note\n"
    "  --: ends the options, for a FILE that begins with \"-\"\n";

// Prints the delivery instead of pasting: a paste target exactly when an
// application other than this one is in front.
class PrintingPaster final : public TextPaster {
 public:
  explicit PrintingPaster(const Workspace& workspace) : workspace_(workspace) {}
  void enableAccessibility() override {}
  void probe(std::function<void(PasteProbe)> done) override {
    const auto front = workspace_.frontmostApplication();
    done(PasteProbe{front && front->bundleID != workspace_.ownBundleID(), false, std::nullopt});
  }
  void paste(const std::string& text, const PasteProbe&) override { paste(text); }
  void paste(const std::string& text) override { fmt::print("paste: {}\n", text); }

 private:
  const Workspace& workspace_;
};

class PrintingNotes final : public FloatingNotes {
 public:
  void show(const std::string& text) override {
    fmt::print("note: {}\n", text);
    ++open_;
  }
  void closeAll() override { open_ = 0; }
  std::size_t openCount() const override { return open_; }

 private:
  std::size_t open_ = 0;
};

class PrintingRewriter final : public PromptRewriter {
 public:
  void start(const std::shared_ptr<PromptRevision>& revision) override {
    fmt::print("rewrite: {}\n", revision->transcript);
    revision->isStreaming = false;
  }
};

// The stored prompt groups as the app reads them; nothing is ever written
// (no first-run seeding, and the tool makes no edits).
class StoredPromptGroups final : public PromptModeSettings {
 public:
  explicit StoredPromptGroups(UserDefaults& defaults) : stored_(defaults) {}
  const std::vector<PromptModeGroup>& groups() const override { return stored_.groups(); }
  Subscription observeGroups(std::function<void(const std::vector<PromptModeGroup>&)> onChange) override {
    return stored_.observeGroups(std::move(onChange));
  }
  void load() override { stored_.load(); }
  void seedDefaultsIfNeeded() override {}
  std::optional<PromptModeGroup> group(std::optional<std::string_view> bundleID) const override {
    return stored_.group(bundleID);
  }
  void assign(const std::string&, const Uuid&) override {}
  void unassign(const std::string&) override {}
  void update(const PromptModeGroup&) override {}
  PromptModeGroup createGroup(std::string_view, const std::optional<std::string>&, std::string) override { return {}; }
  void deleteGroup(const Uuid&) override {}

 private:
  StoredPromptModeSettings stored_;
};

}  // namespace

int main(int argc, char** argv) {
  std::optional<fs::path> file;
  std::optional<fs::path> models;
  std::optional<std::string> target;
  const auto wrongCall = [](const std::string& problem) {
    return support::usage_error("murmelo-dictate", problem, kUsage);
  };
  support::Arguments args(argc, argv);
  while (args.next()) {
    if (args.is_help()) return support::print_help(kUsage);
    if (args.is_with_value("--models") || args.is_with_value("--target")) {
      const std::string option = args.is_with_value("--models") ? "--models" : "--target";
      const std::optional<std::string_view> value = args.value();
      if (!value) return wrongCall(support::missing_value(option));
      if (option == "--models") {
        models = fs::path(*value);
      } else {
        target = std::string(*value);
      }
    } else if (args.is_operand() && !file) {
      file = fs::path(args.current());
    } else {
      return wrongCall(args.unknown());
    }
  }
  if (!file) return wrongCall("FILE is needed");

  std::vector<float> samples;
  try {
    samples = vocalith::AudioConverter::shared().resampleAudioFile(*file);
  } catch (const std::exception& e) {
    fmt::print(stderr, "error: {}: {}\n", file->string(), e.what());
    return 1;
  }

  EventLoop loop;
  FileUserDefaults defaults(FileUserDefaults::defaultPath(), &loop);
  testing::FakeWorkspace workspace;
  if (target) workspace.bringToFront(*target, 0);
  testing::FakePermissions permissions;
  testing::FakeApplicationPolicy policy;
  testing::FakeLoginItem loginItem;
  testing::FakeServicesRegistration services;
  testing::FakeGlossaryPopup popup;
  PrintingPaster paster(workspace);
  PrintingNotes notes;
  testing::FakePromptModePanel panel;
  testing::FakePromptModeSpinner spinner;

  auto recorder = std::make_unique<testing::FakeAudioRecorder>();
  recorder->samples = std::move(samples);
  AppState::Components components;
  components.recorder = std::move(recorder);
  components.recognizerLoader = std::make_shared<VocalithRecognizerLoader>(models);
  components.hotkeyManager = std::make_unique<testing::FakeHotkeyService>();
  components.promptRewriter = std::make_unique<PrintingRewriter>();
  components.promptModeSettings = std::make_unique<StoredPromptGroups>(defaults);
  components.mediaPlaybackController = std::make_shared<testing::FakeMediaPlaybackController>();
  components.handleTriggerMonitor = std::make_unique<testing::FakeHandleTriggerMonitor>();

  auto state = AppState::create(AppState::Environment{loop, defaults, workspace, permissions, policy, loginItem,
                                                      services, popup, paster, notes, panel, spinner},
                                std::move(components));
  fmt::print("{}\n", state->statusText.get());
  Subscription printStatus = state->statusText.observe([](const std::string& text) {
    fmt::print("{}\n", text);
    std::fflush(stdout);
  });

  loop.runUntil([&] { return state->modelLoadTask().isDone(); }, std::chrono::hours(24));
  if (!state->transcriber().isLoaded()) return 1;

  state->hotkeyToggled();
  state->hotkeyToggled();
  loop.runUntil([&] { return !state->isTranscribing.get(); }, std::chrono::hours(1));
  // Let a rewrite's completion run.
  loop.runUntil([] { return false; }, std::chrono::milliseconds(20));
  return state->statusText.get() == "Ready" ? 0 : 1;
}
