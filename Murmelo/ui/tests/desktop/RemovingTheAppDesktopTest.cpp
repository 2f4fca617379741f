// README.md's "Remove it", as a person follows it: the first build notes the
// home's folders (scripts/lib/build-env) and compiles through ccache, the
// app is installed into ~/.local as `cmake --install build --prefix ~/.local`
// does, started once (it writes its autostart entry, settings and log),
// records once (the sound library makes its client cookie) and is ended,
// and the README's block, taken from the README as it is, runs from the
// repository's folder. Every path of the home is then as it was before:
// what the build, the install and the app made is gone, folders included,
// and what the person had stays, empty folders too. The home's path holds
// blanks, as a manifest's paths may.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <string>

#include "AsrFixture.hpp"
#include "support/DesktopTesting.hpp"

using namespace murmelo::platform::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace fx = vocalith::asrfixture;

namespace {

std::string contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The block as the README shows it: the first one after "## Remove it".
std::string removalBlock() {
  const std::string readme = contents(fs::path(MURMELO_SOURCE_DIR) / "README.md");
  const std::size_t section = readme.find("\n## Remove it\n");
  const std::size_t start = readme.find("```sh\n", section);
  const std::size_t end = readme.find("\n```\n", start);
  if (section == std::string::npos || start == std::string::npos || end == std::string::npos) return {};
  return readme.substr(start + 6, end + 1 - (start + 6));
}

// Everything below `folder`: each entry's kind and mode, and a file's size
// and a hash of its bytes.
std::map<std::string, std::string> tree(const fs::path& folder) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    std::string described = "mode " + std::to_string(st.st_mode);
    if (entry.is_regular_file()) {
      const std::string bytes = contents(entry.path());
      described +=
          ", " + std::to_string(bytes.size()) + " bytes, hash " + std::to_string(std::hash<std::string>{}(bytes));
    }
    entries[fs::relative(entry.path(), folder).string()] = described;
  }
  return entries;
}

// `words` (a shell's) run by bash in `folder`, as the person whose home is
// `home`, without the test desktop's XDG folders (the app's go into the
// home); its exit status.
std::optional<int> runAsThePerson(const fs::path& home, const fs::path& folder, const std::string& words,
                                  std::chrono::seconds bound) {
  Child child({"env", "-u", "XDG_CONFIG_HOME", "-u", "XDG_STATE_HOME", "-u", "XDG_DATA_HOME", "-u", "XDG_CACHE_HOME",
               "-u", "CCACHE_DIR", "HOME=" + home.string(), "bash", "-c", "cd -- \"$0\" && " + words, folder.string()});
  return child.wait(bound);
}

struct Home {
  const char* name;
  // What the person had before the first build.
  std::function<void(const fs::path& home)> make;
};

void PrintTo(const Home& home, std::ostream* out) { *out << home.name; }

class RemovingTheApp : public ::testing::TestWithParam<Home> {};

INSTANTIATE_TEST_SUITE_P(, RemovingTheApp,
                         ::testing::Values(Home{"Fresh", [](const fs::path&) {}},
                                           Home{"LivedIn",
                                                [](const fs::path& home) {
                                                  // Folders the install and the app use, one of them empty, and files
                                                  // of other programs in them.
                                                  fs::create_directories(home / ".config/autostart");
                                                  std::ofstream(home / ".config/autostart/other.desktop")
                                                      << "[Desktop Entry]\n";
                                                  fs::create_directories(home / ".local/bin");
                                                  fs::create_directories(home / ".local/share/applications");
                                                  std::ofstream(home / ".local/share/applications/other.desktop")
                                                      << "[Desktop Entry]\n";
                                                  fs::create_directories(home / ".cache");
                                                  // The cookie their sound server made.
                                                  fs::create_directories(home / ".config/pulse");
                                                  std::ofstream(home / ".config/pulse/cookie")
                                                      << std::string(256, '\x5a');
                                                }}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(RemovingTheApp, TheReadmesBlockLeavesTheHomeAsItWasBeforeTheInstall) {
  MURMELO_REQUIRE_DESKTOP("bash", "cmake", "env", "ccache", "cc", "xdotool", "paplay");
  const std::string block = removalBlock();
  ASSERT_THAT(block, ::testing::HasSubstr("build/install_manifest.txt")) << "README.md has no removal block";
  TempFolder trial;
  const fs::path home = trial / "home of A. Person";
  const fs::path repository = trial / "repository";
  fs::create_directories(home);
  fs::create_directories(repository / "build");
  GetParam().make(home);
  const std::map<std::string, std::string> before = tree(home);

  // The first build's note and a compile through the compiler cache, as the
  // build makes them, then the install, whose manifest goes where the README
  // reads it (the build's own manifest stays as it is).
  EXPECT_EQ(runAsThePerson(home, repository,
                           "MURMELO_BUILD_DIR=\"$PWD/build\"; source '" + std::string(MURMELO_SOURCE_DIR) +
                               "/scripts/lib/build-env' && murmelo_note_new_home_folders && "
                               "printf 'int one = 1;\\n' >build/one.c && ccache cc -c build/one.c -o build/one.o",
                           60s),
            0);
  EXPECT_TRUE(fs::exists(home / ".cache/ccache"));
  std::ofstream(trial / "install.cmake") << "include(\"" MURMELO_BINARY_DIR "/garrul-ffi/cmake_install.cmake\")\n"
                                         << "include(\"" MURMELO_BINARY_DIR "/Murmelo/ui/cmake_install.cmake\")\n"
                                         << "string(REPLACE \";\" \"\\n\" _files \"${CMAKE_INSTALL_MANIFEST_FILES}\")\n"
                                         << "file(WRITE \"${MANIFEST}\" \"${_files}\")\n";
  ASSERT_EQ(
      runAsThePerson(home, repository,
                     "cmake -DCMAKE_INSTALL_PREFIX=\"$HOME/.local\" -DMANIFEST=\"$PWD/build/install_manifest.txt\" "
                     "-P '" +
                         (trial / "install.cmake").string() + "' >/dev/null",
                     120s),
      0);
  ASSERT_TRUE(fs::exists(home / ".local/bin/murmelo"));

  // One start of the installed app, until it is ready and has written its
  // autostart entry, one dictation, then its orderly end.
  const fs::path models = trial / "models/parakeet-tdt-0.6b-v3";
  fx::writeModelSet(models);
  const fs::path speech = trial / "speech.wav";
  fx::writeWav(speech, fx::speak(fx::words(3)).samples);
  const fs::path log = home / ".local/state/murmelo/log/murmelo.jsonl";
  const auto statusLines = [&](const std::string& status) {
    const std::string text = contents(log), quoted = "\"status " + status + "\"";
    int times = 0;
    for (std::size_t at = text.find(quoted); at != std::string::npos; at = text.find(quoted, at + 1)) ++times;
    return times;
  };
  {
    Child app({"env", "-u", "XDG_CONFIG_HOME", "-u", "XDG_STATE_HOME", "-u", "XDG_DATA_HOME", "-u", "XDG_CACHE_HOME",
               "HOME=" + home.string(), "REGISTRY_URL=http://127.0.0.1:1", (home / ".local/bin/murmelo").string(),
               "--models", models.string()});
    EXPECT_TRUE(waitFor(
        [&] { return statusLines("Ready") == 1 && fs::exists(home / ".config/autostart/murmelo.desktop"); }, 120s))
        << contents(log);
    const std::string altSpace = "xdotool keydown alt+space sleep 0.15 keyup alt+space";
    EXPECT_TRUE(run(altSpace));
    EXPECT_TRUE(waitFor([&] { return statusLines("Recording...") == 1; }, 60s)) << contents(log);
    EXPECT_EQ(Child({"paplay", "--device=murmelo_mic_sink", speech.string()}).wait(60s), 0);
    EXPECT_TRUE(run(altSpace));
    EXPECT_TRUE(waitFor([&] { return statusLines("Ready") == 2; }, 60s)) << contents(log);
    ::kill(app.pid(), SIGTERM);
    EXPECT_TRUE(app.wait(60s).has_value());
  }
  EXPECT_TRUE(fs::exists(home / ".config/murmelo/defaults.json"));
  EXPECT_TRUE(fs::exists(home / ".config/pulse/cookie")) << "the sound library's, made by the recording at the latest";

  std::ofstream(trial / "removal.sh") << block;
  const std::string said = (trial / "said.txt").string();
  EXPECT_EQ(runAsThePerson(home, repository, "bash -e '" + (trial / "removal.sh").string() + "' 2>'" + said + "'", 60s),
            0)
      << block;
  EXPECT_EQ(contents(said), "");
  EXPECT_EQ(tree(home), before);
}

}  // namespace
