// The program end to end on the test desktop with the fixture models: it
// reaches "Ready", Alt+Space around the fixture speech in "Test Microphone"
// pastes the words corrected by a glossary entry written with
// murmelo-defaults, the handle on "USB Audio Device" does the same once the
// trigger setting is on, a second start ends at once (saying that the running
// app keeps its models when given others), and the autostart entry
// is there; with a file manager in front the words go to a note instead. The
// autostart entry carries the models folder, once removed stays so, and one
// that is a pipe holds up no start.
// Without a display the program says so; the run script builds it and says
// how to try it on the test desktop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "AsrFixture.hpp"
#include "murmelo/foundation/Base64.hpp"
#include "murmelo/glossary/GlossarySettings.hpp"
#include "support/AppHome.hpp"
#include "support/DesktopTesting.hpp"

using namespace murmelo;
using namespace murmelo::platform::testing;
using namespace murmelo::ui::uitest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace fx = vocalith::asrfixture;
using ::testing::HasSubstr;

namespace {

// Plays `file` into `sink` in real time and waits for its end.
void play(const fs::path& file, const char* sink) {
  Child player(playCommand(file, sink));
  ASSERT_EQ(player.wait(20s), 0) << "paplay " << file;
}

// The speech framed by silence, as a squeeze of the handle brings it: a
// second before, one and a half after.
fs::path squeezeFile(const AppHome& home, const fx::Utterance& speech) {
  std::vector<float> framed(16000, 0.0f);
  framed.insert(framed.end(), speech.samples.begin(), speech.samples.end());
  framed.resize(framed.size() + 24000, 0.0f);
  const fs::path squeeze = home / "squeeze.wav";
  fx::writeWav(squeeze, framed);
  return squeeze;
}

TEST(AppDesktop, DictatesIntoTheWindowInFrontThroughTheGlossaryAndTheHandle) {
  MURMELO_REQUIRE_DESKTOP("xdotool", "paplay", "xclip");
  AppHome home;
  // "hello world." corrected by the glossary into "hello planet.".
  const fx::Utterance speech = fx::speak({{9}, {10}, {11}});
  ASSERT_EQ(speech.text, "hello world.");
  { std::ofstream(home / "glossary.json") << GlossarySettings::encode({{Uuid::random(), "world", "planet"}}); }
  ASSERT_TRUE(home.defaults("write Murmelo.Glossary.Entries --data @" + (home / "glossary.json").string()));

  // A stand-in file manager, by its desktop entry's category.
  fs::create_directories(home / "data/applications");
  std::ofstream(home / "data/applications/murmelo-test-files.desktop")
      << "[Desktop Entry]\nType=Application\nName=Files\nCategories=System;FileTools;FileManager;\n";

  PasteTarget target;
  ASSERT_TRUE(target.ready());
  Child app({programPath("murmelo"), "--models", home.models().string()}, home.environment());
  ASSERT_TRUE(home.waitForLog("status Ready")) << home.log();
  EXPECT_TRUE(fs::exists(home / "config/autostart/murmelo.desktop"));

  // A second start finds the first and ends; given other models, it says
  // that the running app keeps its own, and given the same folder (written
  // otherwise, from another folder), nothing more.
  const std::string running = "Murmelo is already running.\n";
  fs::create_symlink(home.models(), home / "linked");
  for (const auto& [arguments, said] : std::vector<std::pair<std::string, std::string>>{
           {"", running},
           {" --models '/elsewhere/my models'",
            running + "It keeps the models it started with; quit it first to use /elsewhere/my models.\n"},
           {" --models '" + home.models().string() + "/'", running},
           {" --models=models/parakeet-tdt-0.6b-v3", running},
           {" --models linked", running},
           {" --models models", running + "It keeps the models it started with; quit it first to use models.\n"}}) {
    Child second({"sh", "-c",
                  "cd '" + home.models().parent_path().parent_path().string() + "' && '" + programPath("murmelo") +
                      "'" + arguments + " >'" + (home / "second.txt").string() + "' 2>&1"},
                 home.environment());
    EXPECT_EQ(second.wait(20s), 0);
    std::ifstream in(home / "second.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), said) << arguments;
  }

  // Alt+Space, the speech into the default input, Alt+Space.
  const fs::path wav = home / "speech.wav";
  fx::writeWav(wav, speech.samples);
  ASSERT_TRUE(run("xdotool key alt+space"));
  ASSERT_TRUE(home.waitForLog("status Recording...")) << home.log();
  play(wav, "murmelo_mic_sink");
  ASSERT_TRUE(run("xdotool key alt+space"));
  EXPECT_TRUE(target.waitForText("hello planet.", 30s)) << target.text() << "\n" << home.log();

  // The handle: the same speech framed by silence on the adapter's input.
  ASSERT_TRUE(home.defaults("write Murmelo.AudioInput.UseTingHandleTrigger --bool true"));
  ASSERT_TRUE(home.waitForLog("calibrated handle monitor")) << home.log();
  const fs::path squeeze = squeezeFile(home, speech);
  play(squeeze, "murmelo_usb_sink");
  EXPECT_TRUE(target.waitForText("hello planet.hello planet.", 30s)) << target.text() << "\n" << home.log();

  // The desktop action: the selected word into the running app's popup.
  ASSERT_TRUE(run("printf 'teh' | xclip -selection primary -i >/dev/null 2>&1"));
  Child command({programPath("murmelo"), "--add-to-glossary"}, home.environment());
  EXPECT_EQ(command.wait(20s), 0);
  std::string popup;
  ASSERT_TRUE(waitFor([&] { return !(popup = windowNamed("Add to Glossary")).empty(); }));
  EXPECT_TRUE(waitFor([&] { return activeWindow() == popup; }));
  ASSERT_TRUE(run("xdotool type --delay 20 the && xdotool key Return"));
  EXPECT_TRUE(waitFor([&] {
    const auto data = base64Decode(trimmed(home.defaults("read Murmelo.Glossary.Entries --data")));
    const std::string json = data ? std::string(data->begin(), data->end()) : "";
    return json.find(R"("heard":"teh")") != std::string::npos && json.find(R"("correct":"the")") != std::string::npos;
  })) << home.log();

  // The file manager in front: the handle's words go to a note, its window gets nothing.
  PasteTarget files({"--desktop-id", "murmelo-test-files"});
  ASSERT_TRUE(files.ready());
  const std::string visibleWindows = "xdotool search --onlyvisible --pid " + std::to_string(app.pid()) + " | wc -l";
  const std::string windowsBefore = trimmed(run(visibleWindows));
  play(squeeze, "murmelo_usb_sink");
  EXPECT_TRUE(home.waitForLog("front=murmelo-test-files is a file manager")) << home.log();
  EXPECT_TRUE(waitFor([&] { return trimmed(run(visibleWindows)) != windowsBefore; })) << "no note";
  EXPECT_EQ(files.text(), "");
}

// The handle's input unplugged while the app runs: the status says so;
// plugged back, the monitor starts again by itself, the status returns to
// "Ready" and a squeeze dictates as before.
TEST(AppDesktop, TheHandleUnpluggedSaysSoAndPluggedBackDictatesAgain) {
  MURMELO_REQUIRE_DESKTOP("xdotool", "paplay", "pactl");
  AppHome home;
  const fx::Utterance speech = fx::speak({{9}, {10}, {11}});
  ASSERT_TRUE(home.defaults("write Murmelo.AudioInput.UseTingHandleTrigger --bool true"));
  PasteTarget target;
  ASSERT_TRUE(target.ready());
  Child app({programPath("murmelo"), "--models", home.models().string()}, home.environment());
  ASSERT_TRUE(home.waitForLog("status Ready")) << home.log();
  ASSERT_TRUE(home.waitForLog("calibrated handle monitor")) << home.log();
  auto count = [&](const std::string& text) {
    const std::string log = home.log();
    int n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };

  const std::string error = "status Handle trigger error: The ting handle's input";
  {
    UnpluggedAdapter adapter;
    ASSERT_TRUE(adapter.unplugged());
    EXPECT_TRUE(home.waitForLog(error)) << home.log();
  }
  ASSERT_TRUE(waitFor([&] { return count("calibrated handle monitor") == 2; })) << home.log();
  const std::string log = home.log();
  EXPECT_NE(log.find("status Ready", log.find(error)), std::string::npos) << log;
  play(squeezeFile(home, speech), "murmelo_usb_sink");
  EXPECT_TRUE(target.waitForText("hello world.", 30s)) << target.text() << "\n" << home.log();
}

// Started with a models folder relative to where it starts from, the app
// adds itself to the autostart folder with that folder made absolute, and
// notes in its settings that it did; removed by the person, the entry is
// not made again by the next start. One that cannot be read holds up no
// start.
TEST(AppProgram, TheLoginItemCarriesTheModelsFolderAndStaysRemoved) {
  MURMELO_REQUIRE_DESKTOP();
  AppHome home;
  const fs::path entry = home / "config/autostart/murmelo.desktop";
  auto start = [&] {
    const std::string line = "cd '" + (home / "").string() + "' && exec '" + programPath("murmelo") +
                             "' --models models/parakeet-tdt-0.6b-v3";
    return std::make_unique<Child>(std::vector<std::string>{"/bin/sh", "-c", line}, home.environment());
  };
  auto readys = [&] {
    const std::string log = home.log();
    int count = 0;
    for (auto at = log.find("status Ready"); at != std::string::npos; at = log.find("status Ready", at + 1)) ++count;
    return count;
  };

  auto app = start();
  ASSERT_TRUE(home.waitForLog("status Ready")) << home.log();
  std::ifstream in(entry);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_THAT(text, HasSubstr("\nExec=" + programPath("murmelo") + " --models " + home.models().string() + "\n"));
  EXPECT_EQ(trimmed(home.defaults("read Murmelo.LoginItem.Registered --bool")), "true");
  app.reset();

  fs::remove(entry);
  app = start();
  ASSERT_TRUE(waitFor([&] { return readys() == 2; })) << home.log();
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_THAT(home.log(), HasSubstr("login item removed by the user; not written again"));
  app.reset();

  // A first start that finds a pipe there (no writer will come) goes on to
  // "Ready" and keeps it: it is the person's.
  ASSERT_TRUE(home.defaults("delete Murmelo.LoginItem.Registered"));
  ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0);
  app = start();
  ASSERT_TRUE(waitFor([&] { return readys() == 3; })) << home.log();
  EXPECT_EQ(fs::status(entry).type(), fs::file_type::fifo);
  EXPECT_EQ(trimmed(home.defaults("read Murmelo.LoginItem.Registered --bool")), "true");
}

// With the app closed, the glossary command starts it as a login would:
// with the models folder of the autostart entry (here one whose path holds a
// blank), which the app loads with no hub in reach, and the entry keeps it
// byte for byte. (It used to start the app bare, which found no models and
// wrote the entry anew without them.)
TEST(AppProgram, TheGlossaryCommandStartsTheAppWithTheModelsOfTheAutostartEntry) {
  MURMELO_REQUIRE_DESKTOP("xclip", "dbus-send");
  AppHome home;
  // The app the command starts, found by its bus name, ends with the test,
  // before its folders go.
  struct EndsTheStartedApp {
    static std::string ask(const std::string& method) {
      return run("dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                 "org.freedesktop.DBus." +
                 method + " string:com.kelvra.murmelo 2>/dev/null")
          .value_or("");
    }
    ~EndsTheStartedApp() {
      const std::string owner = ask("GetConnectionUnixProcessID");
      const auto at = owner.find("uint32 ");
      if (at == std::string::npos) return;
      ::kill(static_cast<pid_t>(std::stol(owner.substr(at + 7))), SIGTERM);
      waitFor([] { return ask("NameHasOwner").find("false") != std::string::npos; }, 10s);
    }
  } endsTheStartedApp;
  const fs::path models = home / "my models" / "parakeet-tdt-0.6b-v3";
  fs::create_directories(models.parent_path());
  fs::create_directory_symlink(home.models(), models);
  const fs::path entry = home / "config/autostart/murmelo.desktop";
  const auto contents = [](const fs::path& file) {
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  {
    Child app({programPath("murmelo"), "--models", models.string()}, home.environment());
    ASSERT_TRUE(home.waitForLog("status Ready")) << home.log();
  }
  const std::string written = contents(entry);
  ASSERT_THAT(written, HasSubstr(" --models \"" + models.string() + "\"\n"));

  ASSERT_TRUE(run("printf 'teh' | xclip -selection primary -i >/dev/null 2>&1"));
  // Its output in a file: the app it starts keeps what it was given.
  const std::string said = (home / "said.txt").string();
  Child command({"sh", "-c", "exec '" + programPath("murmelo") + "' --add-to-glossary >'" + said + "' 2>&1"},
                home.environment());
  EXPECT_EQ(command.wait(60s), 0) << contents(said);
  EXPECT_TRUE(waitFor([&] { return !windowNamed("Add to Glossary").empty(); })) << home.log();
  const auto readys = [&] {
    const std::string log = home.log();
    int count = 0;
    for (auto at = log.find("status Ready"); at != std::string::npos; at = log.find("status Ready", at + 1)) ++count;
    return count;
  };
  EXPECT_TRUE(waitFor([&] { return readys() == 2; }, 60s)) << home.log() << contents(said);
  EXPECT_THAT(home.log(), ::testing::Not(HasSubstr("Could not reach the model hub")));
  EXPECT_EQ(contents(entry), written);
}

// The glossary command reads an entry the person wrote as the desktop's
// launchers do: a models folder in single quotes (which starts right at
// login) is the folder the app starts with, and loads with no hub in reach.
// An entry the launchers read differently (two Exec lines: GLib takes the
// last, systemd's generator the first) starts nothing: the command says so,
// and no app downloads models meanwhile.
TEST(AppProgram, TheGlossaryCommandReadsTheEntryAsTheDesktopDoes) {
  MURMELO_REQUIRE_DESKTOP("xclip", "dbus-send");
  AppHome home;
  const auto ask = [](const std::string& method) {
    return run("dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus "
               "org.freedesktop.DBus." +
               method + " string:com.kelvra.murmelo 2>/dev/null")
        .value_or("");
  };
  // The app the command starts, found by its bus name, ends with the test,
  // before its folders go.
  struct EndsTheStartedApp {
    std::function<std::string(const std::string&)> ask;
    ~EndsTheStartedApp() {
      const std::string owner = ask("GetConnectionUnixProcessID");
      const auto at = owner.find("uint32 ");
      if (at == std::string::npos) return;
      ::kill(static_cast<pid_t>(std::stol(owner.substr(at + 7))), SIGTERM);
      waitFor([&] { return ask("NameHasOwner").find("false") != std::string::npos; }, 10s);
    }
  } endsTheStartedApp{ask};
  const fs::path models = home / "My Models" / "parakeet-tdt-0.6b-v3";
  fs::create_directories(models.parent_path());
  fs::create_directory_symlink(home.models(), models);
  const fs::path entry = home / "config/autostart/murmelo.desktop";
  fs::create_directories(entry.parent_path());
  const auto contents = [](const fs::path& file) {
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  const std::string group = "[Desktop Entry]\nType=Application\nName=Murmelo\n";
  const std::string exec = "Exec='" + programPath("murmelo") + "' --models ";
  ASSERT_TRUE(run("printf 'teh' | xclip -selection primary -i >/dev/null 2>&1"));
  const std::string said = (home / "said.txt").string();
  const auto command = [&] {
    Child glossary({"sh", "-c", "exec '" + programPath("murmelo") + "' --add-to-glossary >'" + said + "' 2>&1"},
                   home.environment());
    return glossary.wait(60s);
  };

  // Written differently by the two launchers' rules: nothing starts.
  const std::string twoLines = group + exec + "/first\n" + exec + "/last\n";
  { std::ofstream(entry) << twoLines; }
  EXPECT_EQ(command(), 1);
  EXPECT_THAT(contents(said),
              ::testing::AllOf(::testing::StartsWith("murmelo: Murmelo is not running, and is not started as a login "
                                                     "would start it: the autostart entry " +
                                                     entry.string() + " is read differently"),
                               HasSubstr("--models /last; as systemd reads it, Murmelo with --models /first")));
  EXPECT_THAT(ask("NameHasOwner"), HasSubstr("false"));
  EXPECT_THAT(home.log(), ::testing::Not(HasSubstr("status")));
  EXPECT_EQ(contents(entry), twoLines);

  // The folder in single quotes: the app starts with it.
  const std::string quoted = group + exec + "'" + models.string() + "'\n";
  { std::ofstream(entry) << quoted; }
  EXPECT_EQ(command(), 0) << contents(said);
  EXPECT_TRUE(home.waitForLog("status Ready", 60s)) << home.log() << contents(said);
  EXPECT_TRUE(waitFor([&] { return !windowNamed("Add to Glossary").empty(); })) << home.log();
  EXPECT_THAT(home.log(), ::testing::Not(HasSubstr("Could not reach the model hub")));
  EXPECT_EQ(contents(entry), quoted);
}

// The command line names what is wrong, with the usage on standard error
// (status 2); --help prints the usage, which lists --version, on standard
// output. "--" ends the options, and --models takes the next argument as it
// is. None of this needs a display.
TEST(AppProgram, TheCommandLineNamesWhatIsWrong) {
  TempFolder folder;
  const struct {
    std::string arguments;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {"--help", 0, "usage: murmelo [--models DIR]\n", ""},
      {"--models", 2, "", "murmelo: option '--models' needs a value\nusage: murmelo [--models DIR]\n"},
      {"--models=", 2, "", "murmelo: option '--models' needs a value\n"},
      {"--bogus", 2, "", "murmelo: unknown option '--bogus'\nusage: murmelo [--models DIR]\n"},
      {"somewhere", 2, "", "murmelo: unexpected argument 'somewhere'\n"},
      {"--add-to-glossary --models /m", 2, "", "murmelo: option '--add-to-glossary' takes no other arguments\n"},
      {"-- --help", 2, "", "murmelo: unexpected argument '--help'\nusage: murmelo [--models DIR]\n"},
      {"--models /m -- --version", 2, "", "murmelo: unexpected argument '--version'\n"},
      {"--models -my-models --version", 0, "Murmelo ", ""},
      {"--models --help --version", 0, "Murmelo ", ""},
      {"--models -- --version", 0, "Murmelo ", ""},
      {"--models=-x --version", 0, "Murmelo ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    const std::string out = (folder / "out.txt").string();
    const std::string err = (folder / "err.txt").string();
    const std::string status = trimmed(run("env -u DISPLAY '" + programPath("murmelo") + "' " + c.arguments + " >'" +
                                           out + "' 2>'" + err + "'; echo $?"));
    EXPECT_EQ(status, std::to_string(c.status));
    std::ifstream o(out), e(err);
    const std::string said((std::istreambuf_iterator<char>(o)), {});
    const std::string complained((std::istreambuf_iterator<char>(e)), {});
    if (c.out.empty()) {
      EXPECT_EQ(said, "");
    } else {
      EXPECT_THAT(said, ::testing::StartsWith(c.out));
      if (c.out.starts_with("usage:")) {
        EXPECT_THAT(said, HasSubstr("murmelo --help | --version\n"));
      }
    }
    if (c.err.empty()) {
      EXPECT_EQ(complained, "");
    } else {
      EXPECT_THAT(complained, ::testing::StartsWith(c.err));
    }
  }
}

// A models folder that is not there: the load's error reaches the terminal
// the app was started from, as well as the menu, once.
TEST(AppProgram, AFailedModelLoadSaysWhyOnStandardError) {
  MURMELO_REQUIRE_DESKTOP();
  AppHome home;
  const std::string nowhere = (home / "nowhere").string();
  const std::string said = (home / "said.txt").string();
  Child app({"sh", "-c", "exec '" + programPath("murmelo") + "' --models '" + nowhere + "' 2>'" + said + "'"},
            home.environment());
  ASSERT_TRUE(home.waitForLog("status Error: There is no folder")) << home.log();
  const auto stderrText = [&] {
    std::ifstream in(said);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  EXPECT_TRUE(waitFor([&] {
    return stderrText().find("murmelo: There is no folder " + nowhere + ". ") != std::string::npos;
  })) << stderrText();
  const std::string text = stderrText();
  EXPECT_THAT(text, HasSubstr("from a machine where Murmelo has downloaded them"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("asr-fixture")));
  EXPECT_EQ(text.find("murmelo: There is no folder"), text.rfind("murmelo: There is no folder"));
}

TEST(AppProgram, TheDesktopFileOffersTheGlossaryCommand) {
  std::ifstream in(std::string(MURMELO_BINARY_DIR) + "/Murmelo/ui/murmelo.desktop");
  const std::string entry((std::istreambuf_iterator<char>(in)), {});
  EXPECT_THAT(entry, HasSubstr("Actions=add-to-glossary;\n"));
  EXPECT_THAT(entry, HasSubstr("[Desktop Action add-to-glossary]\nName=Add to Murmelo Glossary\nExec="));
  EXPECT_THAT(entry, HasSubstr("/murmelo\" --add-to-glossary\n"));
}

TEST(AppProgram, WithoutADisplayItSaysSoAndEnds) {
  TempFolder folder;
  const std::string out = (folder / "out.txt").string();
  const std::string command =
      "env -u DISPLAY -u QT_QPA_PLATFORM '" + programPath("murmelo") + "' >'" + out + "' 2>&1; echo $?";
  EXPECT_EQ(run(command).value_or(""), "1\n");
  std::ifstream in(out);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
            "murmelo: an X11 display is needed (DISPLAY is not set)\n");
}

// scripts/run without a display still builds the app and the trying tools
// (through scripts/build, which installs only what building the app needs
// and leaves the tests out), so that the way to try the app on the test
// desktop can go on from there, then says how to, and ends with status 0:
// nothing failed. (Copies of the scripts beside stand-ins of the setup and
// the build, which note how they ran.)
TEST(AppProgram, TheRunScriptWithoutADisplayBuildsAndSaysHowToTryTheApp) {
  TempFolder folder;
  fs::create_directories(folder / "scripts/lib");
  for (const char* script : {"run", "build"}) {
    fs::copy_file(std::string(MURMELO_SOURCE_DIR) + "/scripts/" + script, folder / "scripts" / script);
  }
  const std::string noted = (folder / "noted").string();
  std::ofstream(folder / "scripts/setup") << "#!/bin/sh\necho setup \"$@\" >>'" << noted << "'\n";
  fs::permissions(folder / "scripts/setup", fs::perms::owner_all);
  std::ofstream(folder / "scripts/lib/build-env")
      << "MURMELO_BUILD_DIR=/nonexistent\nmurmelo_configure_and_build() { echo \"build "
         "${MURMELO_APP_ONLY:+app only: }$MURMELO_BUILD_TARGETS\" >>'"
      << noted << "'; }\n";
  const std::string out = (folder / "out.txt").string();
  EXPECT_EQ(run("env -u DISPLAY '" + (folder / "scripts/run").string() + "' >'" + out + "' 2>&1; echo $?").value_or(""),
            "0\n");
  std::ifstream steps(noted);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(steps), {}),
            "setup app\nbuild app only: murmelo asr-fixture murmelo-wait-ready\n");
  std::ifstream said(out);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(said), {}),
            "scripts/run: built, but not started: Murmelo needs an X11 display (DISPLAY is not set).\n"
            "To try it on the private test desktop, follow \"Trying the app\" in README.md.\n");
}

}  // namespace

namespace {

TEST(MurmeloShots, DrawsEveryWindowUnderTheXServer) {
  MURMELO_REQUIRE_DESKTOP();
  TempFolder folder;
  Child shots({programPath("murmelo-shots"), (folder / "shots").string()});
  ASSERT_EQ(shots.wait(60s), 0);
  for (const char* name : {"menu-starting",
                           "menu-downloading",
                           "menu-model-error",
                           "menu-ready",
                           "menu-long-status",
                           "menu-recording",
                           "note",
                           "panel-idle",
                           "panel-loading",
                           "panel-transcribing",
                           "panel-done",
                           "panel-failed",
                           "glossary-popup",
                           "bug-report-window",
                           "updates-pane",
                           "settings-window",
                           "settings-audio",
                           "settings-glossary",
                           "settings-group",
                           "settings-new-group",
                           "settings-filtered",
                           "settings-bug-form",
                           "bug-report-not-sent",
                           "panel-idle-focus",
                           "bug-report-window-focus",
                           "settings-bug-button-focus",
                           "settings-glossary-banner-focus",
                           "settings-updates-focus",
                           "settings-group-delete-focus"}) {
    const fs::path image = folder / "shots" / (std::string(name) + ".png");
    EXPECT_TRUE(fs::exists(image) && fs::file_size(image) > 1000) << image;
  }
}

}  // namespace
