// The autostart entry (written, rewritten when different, kept when the
// user switched it off, failures only logged) and the desktop entries that
// name applications.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "murmelo/platform/app/XdgLoginItem.hpp"
#include "murmelo/platform/x11/DesktopEntries.hpp"
#include "support/LogCapture.hpp"

using namespace murmelo::platform;
namespace fs = std::filesystem;

namespace {

class Folder {
 public:
  Folder()
      : path_(fs::temp_directory_path() / ("murmelo-platform-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~Folder() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, ec);
    fs::remove_all(path_, ec);
  }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

std::string read(const fs::path& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

}  // namespace

TEST(XdgLoginItem, WritesTheEntryWithTheProgramsPathAndRewritesADifferentOne) {
  Folder folder;
  XdgLoginItem item(fs::path("/opt/Murmelo App/bin/murmelo"), folder / "config");
  item.registerMainApplication();
  const fs::path entry = folder / "config/autostart/murmelo.desktop";
  EXPECT_EQ(item.entryPath(), entry);
  const std::string text = read(entry);
  EXPECT_THAT(text, ::testing::StartsWith("[Desktop Entry]\nType=Application\nName=Murmelo\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("\nExec=\"/opt/Murmelo App/bin/murmelo\"\n"));

  write(entry, "[Desktop Entry]\nType=Application\nName=Murmelo\nExec=/old/place/murmelo\n");
  item.registerMainApplication();
  EXPECT_EQ(read(entry), text);
  // Nothing left behind by the atomic write.
  EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator()), 1);
}

TEST(XdgLoginItem, KeepsAnEntryTheUserSwitchedOff) {
  for (const char* off : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
    SCOPED_TRACE(off);
    Folder folder;
    const fs::path entry = folder / "config/autostart/murmelo.desktop";
    const std::string disabled = std::string("[Desktop Entry]\nType=Application\nExec=/old/murmelo\n") + off + "\n";
    write(entry, disabled);
    XdgLoginItem(fs::path("/usr/bin/murmelo"), folder / "config").registerMainApplication();
    EXPECT_EQ(read(entry), disabled);
  }
}

TEST(XdgLoginItem, AFolderThatCannotBeWrittenIsLoggedAndIgnored) {
  vocalith::testsupport::LogCapture log;
  Folder folder;
  // A file where the autostart folder should be: no folder can be made
  // there, whoever runs the test (root included).
  write(folder / "config/autostart", "not a folder");
  XdgLoginItem item(fs::path("/usr/bin/murmelo"), folder / "config");
  EXPECT_NO_THROW(item.registerMainApplication());
  const auto messages = log.messages("loginitem");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_THAT(messages[0], ::testing::StartsWith("login item not registered: "));
}

TEST(XdgLoginItem, QuotesReservedCharactersInExec) {
  EXPECT_EQ(desktopExecArgument("/usr/bin/murmelo"), "/usr/bin/murmelo");
  EXPECT_EQ(desktopExecArgument("/a b/$x\"y\\z"), "\"/a b/\\$x\\\"y\\\\z\"");
}

TEST(DesktopEntries, NamesApplicationsByTheirFileIdAndWindowClass) {
  Folder folder;
  write(folder / "home/applications/org.example.Editor.desktop",
        "[Desktop Entry]\nName=Editor\nStartupWMClass=big-editor\n");
  write(folder / "home/applications/vendor/term.desktop",
        "[Desktop Entry]\nName=Term\nCategories=System;TerminalEmulator;\n[Desktop Action new]\nName=New\n");
  write(folder / "home/applications/gone.desktop", "[Desktop Entry]\nName=Gone\nHidden=true\n");
  write(folder / "system/applications/org.example.Editor.desktop", "[Desktop Entry]\nName=Shadowed\n");
  write(folder / "system/applications/viewer.desktop", "[Desktop Entry]\nName=Viewer\n");
  DesktopEntries entries({folder / "home/applications", folder / "system/applications"});

  EXPECT_EQ(entries.entry("org.example.Editor")->name, "Editor");  // the earlier folder wins
  EXPECT_TRUE(entries.entry("vendor-term")->isTerminalEmulator());
  EXPECT_FALSE(entries.entry("viewer")->isTerminalEmulator());
  EXPECT_FALSE(entries.entry("gone"));
  struct Case {
    const char* instance;
    const char* windowClass;
    std::optional<std::string> id;
  };
  for (const Case& c : {Case{"big-editor", "Big-editor", "org.example.Editor"}, Case{"viewer", "Viewer", "viewer"},
                        Case{"x", "Editor", "org.example.Editor"}, Case{"nothing", "Nothing", std::nullopt}}) {
    EXPECT_EQ(entries.idForWindowClass(c.instance, c.windowClass), c.id) << c.windowClass;
  }
}
