// The autostart entry (written, rewritten when different, kept when the
// user switched it off, failures only logged), the desktop entries that
// name applications, and the default applications of the mimeapps.list
// files that tell file managers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <vector>

#include "murmelo/platform/app/XdgLoginItem.hpp"
#include "murmelo/platform/x11/DefaultApplications.hpp"
#include "murmelo/platform/x11/DesktopEntries.hpp"
#include "murmelo/platform/x11/X11Workspace.hpp"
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

namespace {

// Sets environment variables for one scope and puts the old values back.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(std::vector<std::pair<std::string, std::optional<std::string>>> values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace

TEST(DefaultApplications, TheFirstInstalledDefaultOfTheMostImportantFileWins) {
  Folder folder;
  for (const char* id : {"files", "browser", "editor"}) {
    write(folder / "applications" / (std::string(id) + ".desktop"), "[Desktop Entry]\nName=x\n");
  }
  write(folder / "applications/hidden.desktop", "[Desktop Entry]\nName=x\nHidden=true\n");
  DesktopEntries installed({folder / "applications"});
  struct Case {
    const char* name;
    std::vector<std::string> lists;  // most important first
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"the first listed", {"[Default Applications]\ninode/directory=files.desktop;browser.desktop;\n"}, "files"},
      {"an uninstalled or hidden one is passed over",
       {"[Default Applications]\ninode/directory = gone.desktop;hidden.desktop;browser.desktop\n"},
       "browser"},
      {"the more important file wins",
       {"[Default Applications]\ninode/directory=editor.desktop\n",
        "[Default Applications]\ninode/directory=files.desktop\n"},
       "editor"},
      {"a file naming none installed gives way",
       {"[Default Applications]\ninode/directory=gone.desktop\n",
        "[Default Applications]\ninode/directory=files.desktop\n"},
       "files"},
      {"other groups and types do not count",
       {"[Added Associations]\ninode/directory=files.desktop\n[Default Applications]\n"
        "text/plain=editor.desktop\n# inode/directory=browser.desktop\n"},
       std::nullopt},
      {"no files", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<fs::path> files;
    for (std::size_t i = 0; i < c.lists.size(); ++i) {
      files.push_back(folder / ("lists/" + std::to_string(i) + "/mimeapps.list"));
      write(files.back(), c.lists[i]);
    }
    files.push_back(folder / "lists/missing/mimeapps.list");
    EXPECT_EQ(DefaultApplications(files).defaultFor("inode/directory", installed), c.expected);
  }
}

TEST(DefaultApplications, ListFilesFollowTheXdgOrderWithDesktopSpecificFilesFirst) {
  ScopedEnvironment environment({{"HOME", "/home/u"},
                                 {"XDG_CONFIG_HOME", std::nullopt},
                                 {"XDG_CONFIG_DIRS", "/etc/xdg/a:/etc/xdg/b"},
                                 {"XDG_DATA_HOME", "/data"},
                                 {"XDG_DATA_DIRS", "/usr/share"},
                                 {"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"}});
  const std::vector<fs::path> expected = {"/home/u/.config/ubuntu-mimeapps.list",
                                          "/home/u/.config/gnome-mimeapps.list",
                                          "/home/u/.config/mimeapps.list",
                                          "/etc/xdg/a/ubuntu-mimeapps.list",
                                          "/etc/xdg/a/gnome-mimeapps.list",
                                          "/etc/xdg/a/mimeapps.list",
                                          "/etc/xdg/b/ubuntu-mimeapps.list",
                                          "/etc/xdg/b/gnome-mimeapps.list",
                                          "/etc/xdg/b/mimeapps.list",
                                          "/data/applications/ubuntu-mimeapps.list",
                                          "/data/applications/gnome-mimeapps.list",
                                          "/data/applications/mimeapps.list",
                                          "/usr/share/applications/ubuntu-mimeapps.list",
                                          "/usr/share/applications/gnome-mimeapps.list",
                                          "/usr/share/applications/mimeapps.list"};
  EXPECT_EQ(DefaultApplications::environmentListFiles(), expected);
}

TEST(X11Workspace, FileManagersByCategoryOrAsTheDefaultApplicationOfFolders) {
  Folder folder;
  write(folder / "applications/org.example.Files.desktop",
        "[Desktop Entry]\nName=Files\nCategories=GTK;System;FileTools;FileManager;\n");
  write(folder / "applications/org.example.Browser.desktop", "[Desktop Entry]\nName=Browser\nCategories=Network;\n");
  write(folder / "applications/org.example.Editor.desktop", "[Desktop Entry]\nName=Editor\nCategories=Utility;\n");
  write(folder / "config/mimeapps.list", "[Default Applications]\ninode/directory=org.example.Browser.desktop\n");
  X11Workspace workspace(std::make_shared<DesktopEntries>(std::vector{folder / "applications"}),
                         DefaultApplications({folder / "config/mimeapps.list"}));
  EXPECT_TRUE(workspace.isFileManager("org.example.Files"));
  EXPECT_TRUE(workspace.isFileManager("org.example.Browser"));
  EXPECT_FALSE(workspace.isFileManager("org.example.Editor"));
  EXPECT_FALSE(workspace.isFileManager("org.example.Unknown"));
}
