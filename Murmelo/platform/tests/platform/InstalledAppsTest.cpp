// The installed applications from desktop entries: precedence of folders,
// what is left out, localized names, the order and the cache; and agreement
// with GIO's own reading of the same folders.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "murmelo/platform/apps/DesktopAppsScanner.hpp"
#include "murmelo/testing/FakeInstalledApps.hpp"
#include "support/LogCapture.hpp"

using namespace murmelo;
using namespace murmelo::platform;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using Pairs = std::vector<std::pair<std::string, std::string>>;

namespace {

// Builds a small tree of desktop entries in two folders, a user's and a system's, and checks what
// the scanner makes of it. The constructor writes the entries shared by the tests, and each test
// adds or replaces files before it scans. Most tests reduce the result to id and name pairs, so
// one comparison covers what is listed, under which name and in which order. The last test holds
// the same tree against GIO, which therefore has to find it laid out as XDG data folders.
class InstalledAppsTest : public ::testing::Test {
 protected:
  // The process id and the test's name keep tests that run at the same time out of each other's
  // folders.
  InstalledAppsTest()
      : root_(fs::temp_directory_path() / ("murmelo-apps-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
    fs::remove_all(root_);
    // The user's folder first, then the system's.
    entry("home", "term.desktop", "Name=Terminal\nName[de]=Terminal auf Deutsch\nIcon=utilities-terminal");
    // This hidden entry still takes its id: neither it nor the system's valid entry of the same id
    // may be listed. The NoDisplay pair below checks the same.
    entry("home", "hidden-dup.desktop", "Name=Hidden\nHidden=true");
    entry("home", "nodisplay.desktop", "Name=Not Shown\nNoDisplay=true");
    write("home", "link.desktop", "[Desktop Entry]\nType=Link\nName=A Link\nURL=https://127.0.0.1/\n");
    // Expected to be left out, since the file extension counts only in lower case.
    entry("home", "UPPER.DESKTOP", "Name=Upper Case");
    // Equal to the next name once case is ignored, so the expected order also fixes how such a tie
    // falls: alpha1 before alpha2.
    entry("home", "alpha1.desktop", "Name=alpha");
    entry("home", "alpha2.desktop", "Name=Alpha");
    entry("home", "zed.desktop", "Name=Zed");
    entry("home", "apple.desktop", "Name=apple");
    // The file holds Two\sWords\\, which has to be read as "Two Words" followed by one backslash.
    entry("home", "escaped.desktop", "Name=Two\\sWords\\\\");
    write("home", "group-only.desktop", "[Desktop Action x]\nType=Application\nName=No Entry Group\n");
    entry("sys", "term.desktop", "Name=System Terminal");
    entry("sys", "hidden-dup.desktop", "Name=Shadowed By Hidden");
    entry("sys", "nodisplay.desktop", "Name=Shadowed By NoDisplay");
    entry("sys", "sysonly.desktop", "Name=System Only\nName[de_DE]=Nur System\nName[de]=Nur System (de)");
  }
  ~InstalledAppsTest() override {
    // With an error code the removal cannot throw, which in a destructor would end the whole test
    // program.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void write(const std::string& folder, const std::string& file, const std::string& text) {
    fs::create_directories(root_ / folder / "applications");
    std::ofstream(root_ / folder / "applications" / file) << text;
  }
  // The keys land inside the main group, and a second group with its own Name follows them. A
  // reader that ignored group borders would name the applications "Ignored".
  void entry(const std::string& folder, const std::string& file, const std::string& keys) {
    write(folder, file,
          "# a comment\n[Desktop Entry]\nType=Application\nExec=true\n" + keys +
              "\n[Desktop Action new]\nName=Ignored\n");
  }
  // The third folder is never made, so each scan also shows that an absent folder does no harm.
  DesktopAppsScanner scanner(const std::string& locale) {
    return DesktopAppsScanner({root_ / "home/applications", root_ / "sys/applications", root_ / "missing"}, locale);
  }
  static Pairs idsAndNames(const std::vector<InstalledApp>& apps) {
    Pairs pairs;
    for (const auto& app : apps) pairs.emplace_back(app.bundleID, app.name);
    return pairs;
  }

  fs::path root_;
};

// Of 15 files, three in the system folder are shadowed by the user's, and five more are left out:
// hidden, not displayed, a link, the upper-case extension and the one without a main group. Seven
// remain. "escaped" comes after "term" because the shown name decides, not the id.
TEST_F(InstalledAppsTest, EntriesByPrecedenceSortedByNameIgnoringCase) {
  vocalith::testsupport::LogCapture log;
  auto s = scanner("de_DE.UTF-8");
  const auto apps = s.scan();
  EXPECT_THAT(idsAndNames(apps), ElementsAre(std::pair<std::string, std::string>{"alpha1", "alpha"},
                                             std::pair<std::string, std::string>{"alpha2", "Alpha"},
                                             std::pair<std::string, std::string>{"apple", "apple"},
                                             std::pair<std::string, std::string>{"sysonly", "Nur System"},
                                             std::pair<std::string, std::string>{"term", "Terminal auf Deutsch"},
                                             std::pair<std::string, std::string>{"escaped", "Two Words\\"},
                                             std::pair<std::string, std::string>{"zed", "Zed"}));
  const auto term = std::find_if(apps.begin(), apps.end(), [](const InstalledApp& a) { return a.bundleID == "term"; });
  EXPECT_EQ(term->path, (root_ / "home/applications/term.desktop").string());
  EXPECT_EQ(term->icon, "utilities-terminal");
  EXPECT_THAT(log.messages("promptmode.scanner"), ElementsAre("scanned 7 apps"));
}

TEST_F(InstalledAppsTest, LocalizedNamesFollowTheMessagesLocale) {
  // The encoding plays no part in the choice: de_DE.UTF-8 takes Name[de_DE]. For de_AT there is no
  // key of its own, so Name[de] serves, and a language without a translation falls back to the
  // plain Name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"de_DE.UTF-8", "Nur System"}, {"de_AT.UTF-8", "Nur System (de)"},
      {"de_DE@euro", "Nur System"},  {"fr_FR.UTF-8", "System Only"},
      {"C", "System Only"},          {"", "System Only"},
  };
  for (const auto& [locale, name] : cases) {
    const auto apps = scanner(locale).scan();
    const auto found =
        std::find_if(apps.begin(), apps.end(), [](const InstalledApp& a) { return a.bundleID == "sysonly"; });
    // Stops the test before the line below would read through the end iterator.
    ASSERT_NE(found, apps.end());
    EXPECT_EQ(found->name, name) << locale;
  }
  // From most to least specific: the encoding is dropped, the modifier kept, and the country
  // outranks the modifier.
  EXPECT_THAT(DesktopAppsScanner::localizedKeys("Name", "sr_RS.UTF-8@latin"),
              ElementsAre("Name[sr_RS@latin]", "Name[sr_RS]", "Name[sr@latin]", "Name[sr]"));
}

TEST_F(InstalledAppsTest, SubfoldersAndNamelessEntries) {
  entry("home", "sub/inner.desktop", "Name=Inside A Subfolder");
  // A missing Name and an empty one differ: the first falls back to the id, the second stays an
  // empty name.
  write("home", "nameless.desktop", "[Desktop Entry]\nType=Application\nExec=true\n");
  write("home", "empty-name.desktop", "[Desktop Entry]\nType=Application\nName=\n");
  const auto apps = scanner("C").scan();
  Pairs pairs = idsAndNames(apps);
  EXPECT_THAT(pairs, ::testing::Contains(std::pair<std::string, std::string>{"nameless", "nameless"}));
  EXPECT_THAT(pairs, ::testing::Contains(std::pair<std::string, std::string>{"empty-name", ""}));
  for (const auto& [id, name] : pairs) EXPECT_NE(name, "Inside A Subfolder");
}

// Passed over with a log line and at once: neither held up opening a pipe
// nor reading an endless device or an entry far larger than any real one.
// An entry passed over takes no id, so one of a later folder stands.
TEST_F(InstalledAppsTest, EntriesThatCannotBeReadArePassedOverWithALogLine) {
  const fs::path home = root_ / "home/applications";
  ASSERT_EQ(::mkfifo((home / "pipe.desktop").c_str(), 0600), 0);
  // Lies outside the scanned folders, so it is reached only through the link, whose target's type
  // has to be checked.
  ASSERT_EQ(::mkfifo((root_ / "elsewhere.pipe").c_str(), 0600), 0);
  fs::create_symlink(root_ / "elsewhere.pipe", home / "linked-pipe.desktop");
  fs::create_symlink("/dev/zero", home / "zero.desktop");
  // The old file must go first, as a link cannot be made over an existing path. The system's
  // "term" is then expected in the list.
  fs::remove(home / "term.desktop");
  fs::create_symlink("/dev/zero", home / "term.desktop");
  entry("home", "huge.desktop", "Name=Huge");
  // One byte over the limit, 1048577 in all. The text at its start is a valid entry, so only the
  // size can rule it out.
  fs::resize_file(home / "huge.desktop", (std::uintmax_t{1} << 20) + 1);  // sparse: takes no disk
  vocalith::testsupport::LogCapture log;
  const auto apps = scanner("C").scan();
  EXPECT_THAT(idsAndNames(apps), ElementsAre(std::pair<std::string, std::string>{"alpha1", "alpha"},
                                             std::pair<std::string, std::string>{"alpha2", "Alpha"},
                                             std::pair<std::string, std::string>{"apple", "apple"},
                                             std::pair<std::string, std::string>{"sysonly", "System Only"},
                                             std::pair<std::string, std::string>{"term", "System Terminal"},
                                             std::pair<std::string, std::string>{"escaped", "Two Words\\"},
                                             std::pair<std::string, std::string>{"zed", "Zed"}));
  // Leaves the folder part of the path open, as it changes with the process id.
  const auto passedOver = [](const std::string& file, const std::string& reason) {
    return ::testing::AllOf(::testing::StartsWith("skipped desktop entry "), ::testing::HasSubstr(file),
                            ::testing::EndsWith(": " + reason));
  };
  // The lines are expected in order of file name, whatever order the file system lists them in.
  // Hidden entries and links of Type=Link leave no line.
  EXPECT_THAT(
      log.messages("promptmode.scanner"),
      ElementsAre(passedOver("huge.desktop", "larger than 1 MiB, the most it may hold"),
                  passedOver("linked-pipe.desktop", "not a regular file"),
                  passedOver("pipe.desktop", "not a regular file"), passedOver("term.desktop", "not a regular file"),
                  passedOver("zero.desktop", "not a regular file"), "scanned 7 apps"));
}

TEST_F(InstalledAppsTest, TheCacheKeepsTheFirstScan) {
  auto s = scanner("C");
  const auto first = s.cachedApps();
  // Added after the cache was filled: the cached list must not show it, while a direct scan reads
  // the folders again and finds one more.
  entry("home", "newcomer.desktop", "Name=Newcomer");
  EXPECT_EQ(idsAndNames(s.cachedApps()), idsAndNames(first));
  EXPECT_EQ(s.scan().size(), first.size() + 1);

  murmelo::testing::FakeInstalledAppsScanner fake;
  fake.apps = {{"b", "beta", "", ""}, {"a", "Alpha", "", ""}};
  EXPECT_EQ(fake.cachedApps()[0].bundleID, "a");
  // Comes too late for the fake's cache as well: two applications stay, from a single scan,
  // already sorted by name.
  fake.apps.push_back({"c", "Gamma", "", ""});
  EXPECT_EQ(fake.cachedApps().size(), 2u);
  EXPECT_EQ(fake.scans, 1);
}

// GIO's reading of the same folders, shown entries only: "id<TAB>name" lines.
std::optional<Pairs> gioAppInfos(const fs::path& root, const std::string& locale) {
  const std::string script =
      "import gi\n"
      "gi.require_version('Gio', '2.0')\n"
      "from gi.repository import Gio\n"
      "for a in Gio.AppInfo.get_all():\n"
      "    if a.should_show():\n"
      "        print(a.get_id()[:-len('.desktop')] + '\\t' + a.get_name())\n";
  const fs::path file = root / "gio.py";
  std::ofstream(file) << script;
  // LANGUAGE could override LC_ALL in GLib's choice of names, and the current desktop could decide
  // which entries are shown, so both are unset. GIO looks in "applications" below each data
  // folder, which is the layout write() makes.
  const std::string command = "env -u LANGUAGE -u XDG_CURRENT_DESKTOP LC_ALL=" + locale +
                              " PYTHONIOENCODING=utf-8 XDG_DATA_HOME=" + (root / "home").string() +
                              " XDG_DATA_DIRS=" + (root / "sys").string() + " /usr/bin/python3 " + file.string() +
                              " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  // Error output is discarded, so the exit status alone tells a failed script from an empty list.
  if (::pclose(pipe) != 0) return std::nullopt;
  Pairs pairs;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const auto tab = line.find('\t');
    pairs.emplace_back(line.substr(0, tab), line.substr(tab + 1));
  }
  // Sorted by id, as the caller sorts its own pairs; the comparison with GIO is about content, not
  // order.
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

TEST_F(InstalledAppsTest, AgreesWithGio) {
  // Asks the same interpreter that runs the script. Missing bindings skip the test, whereas a
  // script that fails despite them is an error below.
  if (std::system("/usr/bin/python3 -c 'import gi; gi.require_version(\"Gio\", \"2.0\")' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3-gi (GIO for /usr/bin/python3) is not installed; scripts/setup installs it";
  }
  for (const std::string locale : {"de_DE.UTF-8", "C"}) {
    const auto gio = gioAppInfos(root_, locale);
    ASSERT_TRUE(gio) << "the GIO script failed";
    Pairs ours = idsAndNames(scanner(locale).scan());
    std::sort(ours.begin(), ours.end());
    EXPECT_EQ(ours, *gio) << locale;
  }
}

}  // namespace
