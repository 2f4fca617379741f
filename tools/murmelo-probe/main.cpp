// murmelo-probe: runs one of the app's Linux layers on this machine's
// desktop and sound server, and prints what it sees.
//   murmelo-probe devices                 the audio inputs
//   murmelo-probe record SECONDS OUT.wav  records the input the settings choose (16 kHz mono float WAV)
//   murmelo-probe handle [SECONDS]        handle events on "USB Audio Device" (default 30 s)
//   murmelo-probe hotkey [SECONDS]        counted presses of Alt+Space (default 30 s)
//   murmelo-probe frontmost               the application in front (the desktop? a file manager?), its
//                                         paste probes, the running ones
//   murmelo-probe paste [--delay S] TEXT  pastes into the application in front after S seconds (default 2)
//   murmelo-probe media pause|resume [ID] pauses now-playing media, or resumes (ID: what a pause remembered)
#include <fmt/core.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "murmelo/async/EventLoop.hpp"
#include "murmelo/defaults/FileUserDefaults.hpp"
#include "murmelo/foundation/ErrorText.hpp"
#include "murmelo/platform/app/QtMainQueue.hpp"
#include "murmelo/platform/audio/CaptureAudioRecorder.hpp"
#include "murmelo/platform/audio/CaptureHandleTriggerMonitor.hpp"
#include "murmelo/platform/audio/PulseCaptureBackend.hpp"
#include "murmelo/platform/media/MprisMediaPlaybackController.hpp"
#include "murmelo/platform/paste/AtspiTextPaster.hpp"
#include "murmelo/platform/x11/X11HotkeyService.hpp"
#include "murmelo/platform/x11/X11Permissions.hpp"
#include "murmelo/platform/x11/X11Workspace.hpp"
#include "support/command_line.hpp"

using namespace murmelo;
using namespace murmelo::platform;

namespace {

// Text that does not start with a number, or holds one out of range, leaves `value` untouched, so
// the fallback comes back. Parsing stops at the first character that does not fit: "5s" gives 5,
// "abc" gives the fallback.
double number(std::string_view text, double fallback) {
  double value = fallback;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// Runs Qt's loop for `seconds`.
void runFor(double seconds) {
  // The timer only fires inside the loop started next, and its quit() is what makes exec() return.
  // The cast drops fractions of a millisecond: 2.5 s becomes 2500. A Qt application object must
  // already exist, which main sees to.
  QTimer::singleShot(static_cast<int>(seconds * 1000), [] { QCoreApplication::quit(); });
  QCoreApplication::exec();
}

// 32-bit float WAV, mono.
void writeFloatWav(const std::string& path, const std::vector<float>& samples, std::uint32_t rate) {
  std::ofstream out(path, std::ios::binary);
  // Both helpers write the number's bytes as they lie in memory. WAV fields are little-endian, so
  // this relies on a little-endian machine.
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  // Four bytes a sample: one second at 16000 Hz is 64000 bytes.
  const auto bytes = static_cast<std::uint32_t>(samples.size() * sizeof(float));
  out.write("RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the fmt chunk and 8 for
  // the data chunk's header make 36. With 64000 bytes of samples it is 64036.
  u32(36 + bytes);
  out.write("WAVEfmt ", 8);
  // The length of the fmt fields that follow, 2 + 2 + 4 + 4 + 2 + 2 bytes; it must change if a
  // field is added.
  u32(16);
  u16(3);  // IEEE float
  u16(1);
  u32(rate);
  // Bytes per second, then bytes per frame and bits per sample: all three follow from one channel
  // of 4-byte floats and must change together with the sample type or channel count.
  u32(rate * 4);
  u16(4);
  u16(32);
  out.write("data", 4);
  u32(bytes);
  out.write(reinterpret_cast<const char*>(samples.data()), bytes);
  // A stream's error state sticks, so this one check also catches a failed open and any earlier
  // failed write. The exception reaches main, which prints it and exits with 1.
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string frameText(const std::optional<ScreenRect>& frame) {
  if (!frame) return "none";
  return fmt::format("x={} y={} width={} height={}", frame->x, frame->y, frame->width, frame->height);
}

// Notes are printed instead of shown.
class PrintedNotes final : public FloatingNotes {
 public:
  void show(const std::string& text) override {
    fmt::print("note: {}\n", text);
    // The count is what `paste` looks at afterwards to tell a paste from a text that went to a
    // note.
    ++open_;
  }
  void closeAll() override { open_ = 0; }
  std::size_t openCount() const override { return open_; }

 private:
  std::size_t open_ = 0;
};

int devices() {
  PulseCaptureBackend backend;
  const auto inputs = backend.inputDevices();
  // An empty list is still a valid answer: the line is printed, the loop below does nothing and
  // the exit status stays 0.
  if (inputs.empty()) fmt::print("no inputs (or no sound server)\n");
  for (const AudioInputDevice& d : inputs)
    fmt::print("{}\t{}\t{}\t{} channels\n", d.id, d.uid, d.name, d.inputChannels);
  return 0;
}

int record(double seconds, const std::string& out) {
  FileUserDefaults defaults;
  EventLoop queue;  // nothing is posted: the start waits here
  CaptureAudioRecorder recorder(std::make_shared<PulseCaptureBackend>(), defaults, queue);
  // Without a resolved device the next line says "the default input" instead of a name and uid.
  const auto device = recorder.resolveInputDevice();
  fmt::print("input: {}\n", device ? device->name + " (" + device->uid + ")" : std::string("the default input"));
  recorder.startAndWait();
  // The format is dereferenced unchecked, so it may only be read once startAndWait() has returned.
  const auto format = *recorder.hardwareFormat();
  fmt::print("hardware format: {} Hz, {} channels; recording {} s\n", format.sampleRate, format.channels, seconds);
  // This thread only sleeps here, so the recorder has to gather its samples without any help from
  // it.
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const std::vector<float> samples = recorder.stop();
  float peak = 0;
  // The loudest sample regardless of sign: -0.5 and 0.3 give 0.5. It stays 0 for silence and for
  // no samples, which makes a dead input easy to spot.
  for (const float s : samples) peak = std::max(peak, std::abs(s));
  // 16000 is the rate of the samples stop() returns, not the hardware rate printed above; the
  // duration below divides by the same number, so 80000 samples read as 5.00 s.
  writeFloatWav(out, samples, 16000);
  fmt::print("{} samples at 16 kHz ({:.2f} s), peak {:.4f}, written to {}\n", samples.size(), samples.size() / 16000.0,
             peak, out);
  return 0;
}

int handle(double seconds) {
  EventLoop queue;  // nothing is posted: the start waits here
  CaptureHandleTriggerMonitor monitor(std::make_shared<PulseCaptureBackend>(), queue);
  std::mutex print;
  monitor.startAndWait(
      kHandleAdapterInputName,
      [&](HandleTriggerEvent event) {
        // Both callbacks and their output share this lock, so that an event and an ending input
        // cannot mix their lines.
        std::lock_guard lock(print);
        if (event.kind == HandleTriggerEvent::Kind::handleDown) {
          fmt::print("handle down\n");
        } else {
          fmt::print("handle up: {} samples ({:.2f} s)\n", event.samples.size(), event.samples.size() / 16000.0);
        }
        // Output into a pipe or a file is buffered in blocks; flushing shows each event when it
        // happens.
        std::fflush(stdout);
      },
      [&](AudioRecorderError why) {
        std::lock_guard lock(print);
        fmt::print("the handle's input ended: {}\n", why.description());
        std::fflush(stdout);
      });
  const auto format = *monitor.hardwareFormat();
  fmt::print("listening to \"{}\" ({} Hz, {} channels) for {} s; calibrating for the first second\n",
             kHandleAdapterInputName, format.sampleRate, format.channels, seconds);
  std::fflush(stdout);
  // The steady clock keeps the deadline right when the system time is changed, and the double
  // duration keeps fractions such as 2.5 s.
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // Looks every 100 ms, so the wait can overrun by about that much, but it ends early once the
  // monitor stops running.
  while (std::chrono::steady_clock::now() < end && monitor.isRunning()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Asked before stop(), so that it reports an input that ended by itself and not the stop made
  // here.
  if (!monitor.isRunning()) fmt::print("the input went away\n");
  // The callbacks refer to `print`, which is declared after the monitor and therefore destroyed
  // before it; monitoring has to end before this function returns.
  monitor.stop();
  return 0;
}

int hotkey(double seconds) {
  QtMainQueue queue;
  X11Permissions permissions;
  fmt::print("input monitoring: {}; accessibility: {}\n",
             permissions.listenEventAccessGranted() ? "granted" : "missing",
             permissions.accessibilityTrusted() ? "granted" : "missing");
  X11HotkeyService service(queue);
  int toggles = 0;
  // Set before start(), so that the first press already finds its handler.
  service.setToggleHandler([&] {
    fmt::print("toggle {}\n", ++toggles);
    std::fflush(stdout);
  });
  if (!service.start()) {
    fmt::print("the hot key could not be installed (see the log, category hotkey)\n");
    return 1;
  }
  fmt::print("press Alt+Space; listening for {} s\n", seconds);
  std::fflush(stdout);
  // Waits in Qt's loop instead of sleeping, so that events are handled while the time runs.
  runFor(seconds);
  fmt::print("{} toggles\n", toggles);
  return 0;
}

int frontmost() {
  QtMainQueue queue;
  X11Workspace workspace;
  X11Permissions permissions;
  PrintedNotes notes;
  AtspiTextPaster paster(workspace, permissions, notes, queue);
  const auto front = workspace.frontmostApplication();
  if (!front) {
    fmt::print("no application in front\n");
  } else {
    fmt::print("front: id={} pid={}\n", front->bundleID.value_or("none"), front->processID);
    fmt::print("desktop window: {}\nfile manager: {}\n", workspace.activeWindowIsDesktop() ? "yes" : "no",
               front->bundleID && workspace.isFileManager(*front->bundleID) ? "yes" : "no");
    // Done before the clock is read, so its cost is not part of the probe's time.
    paster.enableAccessibility();
    std::optional<PasteProbe> probe;
    const auto asked = std::chrono::steady_clock::now();
    // The answer may come during this call or from a later turn of the loop. The loop below leaves
    // only once `probe` is filled, which keeps the captured reference valid until then.
    paster.probe([&](PasteProbe answer) { probe = answer; });
    while (!probe) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count();
    // Three states: unset prints "unknown", otherwise the inner Boolean decides between "yes" and
    // "no".
    const auto& menu = probe->pasteMenuEnabled;
    fmt::print("can target: {}\npaste menu enabled: {}\nfocused text element: {}\nframe: {}\nprobe: {} ms\n",
               paster.canTargetFrontmostApp() ? "yes" : "no", menu ? (*menu ? "yes" : "no") : "unknown",
               probe->focusedTextElement ? "yes" : "no", frameText(probe->focusedElementFrame), took);
  }
  fmt::print("running:\n");
  for (const RunningApplication& app : workspace.runningApplications()) {
    fmt::print("  id={} pid={}\n", app.bundleID.value_or("none"), app.processID);
  }
  return 0;
}

int paste(const std::string& text, double delay) {
  QtMainQueue queue;
  X11Workspace workspace;
  X11Permissions permissions;
  PrintedNotes notes;
  AtspiTextPaster paster(workspace, permissions, notes, queue);
  fmt::print("pasting in {} s into the application then in front\n", delay);
  std::fflush(stdout);
  // The delay gives the user time to bring the target to the front, which is why the application
  // in front is read only afterwards.
  runFor(delay);
  const auto front = workspace.frontmostApplication();
  fmt::print("front: {}\n", front ? front->bundleID.value_or("(no id)") : std::string("none"));
  paster.paste(text);
  // The probe's answer, the paste, and the clipboard put back 0.2 s later;
  // the loop answers the target meanwhile.
  runFor(2);
  // When the text went to a note instead, show() has already printed it, so nothing is added here.
  if (notes.openCount() == 0) fmt::print("pasted\n");
  return 0;
}

int media(const std::string& action, std::optional<std::string> id) {
  MprisMediaPlaybackController controller;
  auto show = [&](const char* when) {
    const auto rate = controller.nowPlayingRate();
    fmt::print("{}: now playing {} at rate {}\n", when, controller.nowPlayingBundleID().value_or("nothing"),
               rate ? fmt::format("{}", *rate) : std::string("unknown"));
  };
  show("before");
  if (action == "pause") {
    // A default-made stop token has no stop source, so this pause cannot be cancelled.
    controller.pauseIfPlaying(std::stop_token());
    fmt::print("paused: {}{}\n", controller.didPauseMedia() ? "yes" : "no",
               controller.pausedMediaBundleID() ? " (" + *controller.pausedMediaBundleID() + ")" : "");
  } else {
    // Each run is a new process whose controller has paused nothing itself. The ID printed by an
    // earlier "media pause" is handed in here, so that the resume has something to act on; without
    // an ID it is nullopt.
    controller.assumePaused(std::move(id));
    controller.resumeIfPaused();
  }
  show("after");
  return 0;
}

constexpr std::string_view kUsage =
    "usage: murmelo-probe devices\n"
    "       murmelo-probe record SECONDS OUT.wav\n"
    "       murmelo-probe handle [SECONDS]\n"
    "       murmelo-probe hotkey [SECONDS]\n"
    "       murmelo-probe frontmost\n"
    "       murmelo-probe paste [--delay SECONDS] [--] TEXT\n"
    "       murmelo-probe media pause|resume [ID]\n"
    "  --: ends the options, for a TEXT or an OUT.wav that begins with \"-\"\n";

// What is wrong with a call of `command` that none of its forms takes.
int usage(const std::vector<std::string>& args) {
  // Needs at least one argument; main refuses an empty list before it can get here.
  const std::string& command = args[0];
  // Keep this in step with the commands main runs: one missing here would be called unknown when
  // only its arguments are wrong. "devices x" is told about its arguments, "foo" that it is no
  // command.
  const auto known = {"devices", "record", "handle", "hotkey", "frontmost", "paste", "media"};
  const std::string problem = std::find(known.begin(), known.end(), command) == known.end()
                                  ? "unknown command '" + command + "'"
                                  : "murmelo-probe " + command + " does not take these arguments";
  return support::usage_error("murmelo-probe", problem, kUsage);
}

}  // namespace

int main(int argc, char** argv) {
  // The command and its operands.
  std::vector<std::string> args;
  // Left unset unless given, so that --delay can be refused for other commands; the default of 2 s
  // is filled in only when pasting.
  std::optional<double> delay;
  support::Arguments given(argc, argv);
  while (given.next()) {
    if (given.is_help()) return support::print_help(kUsage);
    if (given.is_with_value("--delay")) {
      const std::optional<std::string_view> seconds = given.value();
      if (!seconds) return support::usage_error("murmelo-probe", support::missing_value("--delay"), kUsage);
      delay = number(*seconds, 2);
    } else if (given.is_operand()) {
      args.emplace_back(given.current());
    } else {
      return support::usage_error("murmelo-probe", given.unknown(), kUsage);
    }
  }
  if (args.empty()) return support::usage_error("murmelo-probe", "a command is needed", kUsage);
  const std::string& command = args[0];
  if (delay && command != "paste") return usage(args);
  // Qt sees the program's name alone: the arguments are the probe's.
  int qtArgc = 1;
  // Each command is matched together with its argument count. A call that matches none falls
  // through to usage() at the end, while an exception from a command becomes one line on stderr
  // and status 1.
  try {
    if (command == "devices" && args.size() == 1) return devices();
    if (command == "record" && args.size() == 3) return record(number(args[1], 5), args[2]);
    if (command == "handle" && args.size() <= 2) return handle(args.size() == 2 ? number(args[1], 30) : 30);
    if (command == "media" && (args.size() == 2 || args.size() == 3) && (args[1] == "pause" || args[1] == "resume")) {
      // The application object must exist before the command creates its Qt users and outlive
      // them, so it lives in this block around the call. No window system is needed for this one.
      QCoreApplication app(qtArgc, argv);
      return media(args[1], args.size() == 3 ? std::optional<std::string>(args[2]) : std::nullopt);
    }
    if (command == "hotkey" && args.size() <= 2) {
      QCoreApplication app(qtArgc, argv);
      return hotkey(args.size() == 2 ? number(args[1], 30) : 30);
    }
    if ((command == "frontmost" && args.size() == 1) || (command == "paste" && args.size() == 2)) {
      // QGuiApplication ends the whole process when it finds no display, which the catch below
      // could not turn into a message; hence the check comes first.
      if (!std::getenv("DISPLAY")) {
        fmt::print(stderr, "murmelo-probe: no X display (DISPLAY is not set)\n");
        return 1;
      }
      QGuiApplication app(qtArgc, argv);
      if (command == "frontmost") return frontmost();
      return paste(args[1], delay.value_or(2));
    }
  } catch (...) {
    fmt::print(stderr, "murmelo-probe: {}\n", localizedDescription(std::current_exception()));
    return 1;
  }
  return usage(args);
}
