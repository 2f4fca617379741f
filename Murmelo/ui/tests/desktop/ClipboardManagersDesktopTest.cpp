// The program dictating while a clipboard manager people run follows the
// clipboard, on the test desktop with the fixture models: CopyQ, Parcellite,
// ClipIt, Diodon, GPaste and Xfce's Clipman, each in its default settings
// and with its option that keeps the clipboard and the primary selection the
// same, into xterm, a GTK 3 text view and a Qt field. The person's clipboard
// and primary selection hold texts of theirs beforehand (as the manager left
// them); each dictation arrives once, with no note, and both selections are
// the person's again afterwards (MURMELO_PASTE_ROUNDS dictations into each).
// Then an end of the app while a paste is under way leaves the person's
// clipboard, not the words.
#include <gtest/gtest.h>
#include <signal.h>

#include <iostream>

#include "support/AppHome.hpp"
#include "support/ClipboardManagers.hpp"
#include "support/DesktopTesting.hpp"
#include "support/DictationRounds.hpp"

using namespace murmelo::platform::testing;
using namespace murmelo::ui::uitest;
using namespace std::chrono_literals;

namespace {

constexpr const char* kWords = "hello world.";

enum class TargetKind { xterm, gtk3TextView, qtField };

std::string targetName(TargetKind kind) {
  switch (kind) {
    case TargetKind::xterm: return "xterm";
    case TargetKind::gtk3TextView: return "gtk3_textview";
    case TargetKind::qtField: return "qt_field";
  }
  return "?";
}

std::unique_ptr<PasteTarget> startTarget(TargetKind kind) {
  const std::string script = scriptPath("text_target.py");
  switch (kind) {
    case TargetKind::xterm:
      return std::make_unique<PasteTarget>(std::vector<std::string>{"xterm", "-e", kTargetPython, script, "terminal"},
                                           std::map<std::string, std::string>{});
    case TargetKind::gtk3TextView:
      return std::make_unique<PasteTarget>(std::vector<std::string>{kTargetPython, script, "gtk3", "--textview"},
                                           std::map<std::string, std::string>{});
    case TargetKind::qtField: return std::make_unique<PasteTarget>(std::vector<std::string>{"--no-menu"});
  }
  return nullptr;
}

class ClipboardManagersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MURMELO_REQUIRE_DESKTOP("xdotool", "paplay", "xclip", "xterm", kTargetPython);
    ASSERT_NO_FATAL_FAILURE(home_.writeSpeech());
  }

  // Starts the manager; skips the test, with the reason, when it cannot run here.
  void startManager(ManagerKind kind, ManagerSetting setting) {
    manager_ = std::make_unique<RunningClipboardManager>(kind, setting);
    if (manager_->missing()) GTEST_SKIP() << *manager_->missing();
    ASSERT_TRUE(manager_->ready()) << manager_->name() << " never read the clipboard\n" << manager_->output();
  }

  // The person's texts, as the manager leaves them (a synchronising one
  // copies one selection over the other).
  void holdPersonsSelections() {
    ASSERT_TRUE(holdSelections("the person's copy", "the person's selection"));
    ASSERT_TRUE(waitForSettledSelections(kManagersQuiet));
    before_ = currentSelections();
    ASSERT_NE(before_.clipboard, "<none>");
    std::cout << manager_->name() << " left the person's clipboard \"" << before_.clipboard << "\" and primary \""
              << before_.primary << "\"\n";
  }

  void startApp(const std::vector<std::string>& wrapper = {}) {
    std::vector<std::string> argv = wrapper;
    argv.insert(argv.end(), {programPath("murmelo"), "--models", home_.models().string()});
    app_ = std::make_unique<Child>(argv, home_.environment());
    ASSERT_TRUE(home_.waitForLog("status Ready", 60s)) << home_.log();
  }

  AppHome home_;
  std::unique_ptr<RunningClipboardManager> manager_;
  std::unique_ptr<Child> app_;
  Selections before_;
};

struct Setting {
  ManagerKind manager;
  ManagerSetting setting;
};

std::string settingRowName(const Setting& s) { return managerName(s.manager) + "_" + settingName(s.setting); }

void PrintTo(const Setting& s, std::ostream* out) { *out << settingRowName(s); }

class WithClipboardManagerTest : public ClipboardManagersTest, public ::testing::WithParamInterface<Setting> {};

// One manager and one start of the app for the three targets, then the end:
// what the rows share costs more than their dictations.
TEST_P(WithClipboardManagerTest, EachDictationArrivesOnceAndAnEndLeavesThePersonsClipboard) {
  const Setting& row = GetParam();
  ASSERT_NO_FATAL_FAILURE(startManager(row.manager, row.setting));
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(holdPersonsSelections());
  // Its signals as a shell's foreground job has them.
  ASSERT_NO_FATAL_FAILURE(startApp({"env", "--default-signal"}));

  DictationRounds rounds(home_, before_);
  std::unique_ptr<PasteTarget> target;
  for (const TargetKind kind : {TargetKind::xterm, TargetKind::gtk3TextView, TargetKind::qtField}) {
    const std::string name = settingRowName(row) + "_" + targetName(kind);
    SCOPED_TRACE(name);
    target.reset();
    target = startTarget(kind);
    ASSERT_TRUE(target->ready());
    ASSERT_TRUE(waitFor([&] { return activeWindowProcess() == target->pid(); })) << "not in front";
    const std::size_t first = rounds.outcomes().size();
    for (int round = 1; round <= pasteRounds(); ++round) {
      SCOPED_TRACE("dictation " + std::to_string(round));
      ASSERT_EQ(activeWindowProcess(), target->pid()) << "the target lost the front";
      rounds.dictateInto(*target);
      ASSERT_FALSE(HasFatalFailure());
    }
    std::cout << name << ": "
              << summary({rounds.outcomes().begin() + static_cast<std::ptrdiff_t>(first), rounds.outcomes().end()})
              << "\n";
    EXPECT_EQ(occurrences(target->text(), kWords), pasteRounds()) << target->text();
  }
  // No manager copies the words, or one of the person's texts over the
  // other, once all is quiet.
  EXPECT_TRUE(waitForSettledSelections(kManagersQuiet));
  EXPECT_EQ(currentSelections(), before_);

  // SIGTERM as soon as a paste into the Qt field begins: the end lets the
  // paste finish and gives the clipboard back; a manager that fills an
  // emptied clipboard from its history must find the person's copy there,
  // not the words.
  SCOPED_TRACE("the end during a paste");
  if (!(currentSelections() == before_)) {
    ASSERT_TRUE(holdSelectionsAsBefore(before_));
  }
  const int begun = home_.countInLog("a paste begins");
  const std::string arrived = target->text();
  ASSERT_NO_FATAL_FAILURE(rounds.speak());
  ASSERT_TRUE(waitFor([&] { return home_.countInLog("a paste begins") > begun; }, 60s)) << home_.log();
  ASSERT_EQ(::kill(app_->pid(), SIGTERM), 0);
  EXPECT_EQ(app_->wait(60s), 128 + SIGTERM) << home_.log();
  EXPECT_TRUE(target->waitForText(arrived + kWords)) << target->text();
  // The manager takes the clipboard over a moment after the app has gone.
  EXPECT_TRUE(waitForSettledSelections(kManagersQuiet));
  const std::string clipboard = currentSelections().clipboard;
  EXPECT_NE(clipboard, kWords) << home_.log();
  // Without a manager that takes it back, the clipboard goes with the app
  // (an empty one may take its place); the person finds their copy in the
  // manager's history.
  if (const auto expected = manager_->clipboardAfterOwnerLeaves(before_)) {
    EXPECT_EQ(clipboard, *expected) << home_.log();
  }
  if (const auto newest = manager_->newestItem()) {
    EXPECT_EQ(*newest, before_.clipboard);
  }
  EXPECT_TRUE(manager_->running()) << manager_->output();
}

INSTANTIATE_TEST_SUITE_P(Managers, WithClipboardManagerTest, ::testing::ValuesIn([] {
                           std::vector<Setting> all;
                           for (const ManagerKind manager : allClipboardManagers()) {
                             for (const auto setting : {ManagerSetting::defaults, ManagerSetting::synchronising}) {
                               all.push_back({manager, setting});
                             }
                           }
                           return all;
                         }()),
                         [](const ::testing::TestParamInfo<Setting>& info) { return settingRowName(info.param); });

}  // namespace
