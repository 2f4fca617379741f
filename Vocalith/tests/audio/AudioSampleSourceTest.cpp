/*
 * Tests the sources that hand out audio samples by range, one held in memory and one mapped from a
 * file, and the factory that converts an audio file into a mapped temporary one. expectRangeCopies
 * applies the same copy rules to both kinds. The disk tests share a fixture that points TMPDIR at
 * a folder named after the test, so streamingFiles can show what the factory left behind. The
 * later tests follow a temporary file through its life: who may sweep it, how it goes when its
 * process ends, and what happens to signal handlers meanwhile.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <numeric>
#include <thread>

#include "AudioFixtures.hpp"
#include "support/LogCapture.hpp"
#include "support/ScopedEnvironment.hpp"
#include "vocalith/audio/ArrayAudioSampleSource.hpp"
#include "vocalith/audio/AudioConverter.hpp"
#include "vocalith/audio/AudioSource.hpp"
#include "vocalith/audio/AudioSourceFactory.hpp"

using namespace vocalith;
using namespace vocalith::audiotest;

namespace {

// Every copy case, run against any source holding 0, 1, 2, ... 99.
void expectRangeCopies(const AudioSampleSource& source) {
  ASSERT_EQ(source.sampleCount(), 100);
  struct Case {
    std::int64_t offset;
    std::int64_t count;
    std::vector<float> expected;  // the 10-element destination afterwards (-1 = untouched)
  };
  // A negative offset is raised to 0 and the count stays whole, so offset -5 with count 10 gives 0
  // to 9 and not 0 to 4. A range that runs past the end is cut short, and the rest of the
  // destination is left as it was, not zeroed.
  const Case cases[] = {
      {-5, 10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {97, 10, {97, 98, 99, -1, -1, -1, -1, -1, -1, -1}},
      {40, 0, std::vector<float>(10, -1)},
      {40, -3, std::vector<float>(10, -1)},
      {100, 5, std::vector<float>(10, -1)},
      {250, 5, std::vector<float>(10, -1)},
      {12, 4, {12, 13, 14, 15, -1, -1, -1, -1, -1, -1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "offset " << c.offset << " count " << c.count);
    std::vector<float> destination(10, -1.0f);
    source.copySamples(destination.data(), c.offset, c.count);
    EXPECT_EQ(destination, c.expected);
  }
}

// "vocalith-streaming-" + this process's id + "-" + an upper-case version 4
// UUID + ".raw"
bool isStreamingFileName(const std::string& name) {
  const std::string prefix = "vocalith-streaming-" + std::to_string(::getpid()) + "-";
  // 36 is the length of the UUID and 4 that of the extension. Checking the total first keeps the
  // fixed positions used below inside the string. rfind with position 0 can only match at the
  // start, so it serves as a prefix test.
  if (name.size() != prefix.size() + 36 + 4 || name.rfind(prefix, 0) != 0 || !name.ends_with(".raw")) return false;
  const std::string uuid = name.substr(prefix.size(), 36);
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Dashes have to stand at these four positions and nowhere else.
    if (dash != (uuid[i] == '-')) return false;
    if (!dash && !std::isdigit(static_cast<unsigned char>(uuid[i])) && (uuid[i] < 'A' || uuid[i] > 'F')) return false;
  }
  // Character 14 is the version digit. Character 19 carries the variant, whose leading bits 10
  // leave only 8, 9, A or B.
  return uuid[14] == '4' && std::string("89AB").find(uuid[19]) != std::string::npos;
}

std::vector<float> ramp(std::size_t n) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), 0.0f);
  return v;
}

std::vector<std::filesystem::path> streamingFiles(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  // directory_iterator throws on a missing folder, so that case is answered as no files.
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename().string().rfind("vocalith-streaming-", 0) == 0) out.push_back(entry.path());
  }
  return out;
}

std::filesystem::path makeTemporaryFolder() {
  // Works only while a test is running, because current_test_info returns null outside one. The
  // fixture is constructed inside its test, which meets this.
  auto dir = fixtureDir() / ("tmp-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
  std::filesystem::create_directories(dir);
  return dir;
}

// Points $TMPDIR at a folder of its own for the test.
class DiskBackedSourceTest : public ::testing::Test {
 protected:
  // Has to stay declared before tmpdir_: members are initialised in declaration order, and tmpdir_
  // reads this path.
  std::filesystem::path tmp_ = makeTemporaryFolder();
  testsupport::ScopedEnvironment tmpdir_{"TMPDIR", tmp_.string()};
};

}  // namespace

TEST(AudioSourceTest, TagsAreDistinctKeys) {
  // This compiles only if AudioSource can be hashed, so the test covers its use as a map key as
  // well as the difference between the two values.
  std::unordered_map<AudioSource, int> states{{AudioSource::microphone, 1}, {AudioSource::system, 2}};
  EXPECT_EQ(states.size(), 2u);
  EXPECT_NE(AudioSource::microphone, AudioSource::system);
}

TEST(ArrayAudioSampleSourceTest, CopiesRangesByTheRules) {
  expectRangeCopies(ArrayAudioSampleSource(ramp(100)));
  const ArrayAudioSampleSource empty;
  float untouched = 7;
  empty.copySamples(&untouched, 0, 1);
  EXPECT_EQ(untouched, 7);
}

TEST_F(DiskBackedSourceTest, MappedFileCopiesRangesByTheRules) {
  const auto path = tmp_ / "ramp.raw";
  const auto values = ramp(100);
  // Two stray bytes follow the 100 floats. The mapping keeps all 402 bytes, while the sample count
  // is 402 / 4 with the remainder dropped.
  writeBytes(path, std::string(reinterpret_cast<const char*>(values.data()), values.size() * 4) + "xy");
  const DiskBackedAudioSampleSource source(path);
  EXPECT_EQ(source.floatStride(), 4);
  EXPECT_EQ(source.mappedData().size(), 402u);
  expectRangeCopies(source);

  // mmap refuses a length of zero, which makes an empty file a case of its own.
  writeBytes(tmp_ / "empty.raw", "");
  const DiskBackedAudioSampleSource empty(tmp_ / "empty.raw");
  EXPECT_EQ(empty.sampleCount(), 0);
  float untouched = 7;
  empty.copySamples(&untouched, 0, 1);
  EXPECT_EQ(untouched, 7);
}

TEST_F(DiskBackedSourceTest, StreamsAFileIntoARawTemporaryFile) {
  // Two channels at 44,100 Hz make the factory both mix down and change the rate.
  const auto file = makeFixture("speech-stereo-44k.flac",
                                "ffmpeg -v error -i " + quoted(speechWav()) + " -af aresample=44100 -ac 2 {out}");
  testsupport::LogCapture log;
  auto [source, seconds] = AudioSourceFactory().makeDiskBackedSource(file, 16000);
  EXPECT_GE(seconds, 0.0);

  const auto name = source.fileURL().filename().string();
  EXPECT_EQ(source.fileURL().parent_path(), tmp_);
  EXPECT_TRUE(isStreamingFileName(name)) << name;
  // The converter's result for the whole file is the yardstick for the streamed one: the lengths
  // have to agree exactly, the samples only closely.
  const auto expected = AudioConverter().resampleAudioFile(file);
  EXPECT_EQ(std::filesystem::file_size(source.fileURL()), 4 * expected.size());
  ASSERT_EQ(source.sampleCount(), static_cast<std::int64_t>(expected.size()));
  std::vector<float> all(expected.size());
  source.copySamples(all.data(), 0, source.sampleCount());
  // 100 dB means the squared error is below 1e-10 of the signal's energy.
  EXPECT_GT(snrDb(expected, all), 100.0);

  const auto messages = log.messages("AudioSourceFactory");
  const std::vector<std::string> expectedMessages{
      "Streaming conversion 44100.0Hz×2ch → 16000.0Hz×1ch",
      "Streaming audio temp file size=" + std::to_string(4 * expected.size()) + " bytes",
      "Streaming audio total samples=" + std::to_string(expected.size()),
  };
  // The whole list is compared, so an added, missing or reordered message in this category fails
  // the test.
  EXPECT_EQ(messages, expectedMessages);

  // Copies share the file; cleanup removes it once, then is silent.
  const DiskBackedAudioSampleSource copy = source;
  copy.cleanup();
  EXPECT_FALSE(std::filesystem::exists(source.fileURL()));
  source.cleanup();
  float first = -1;
  // Cleanup removes the file's name, but the pages of an unlinked file stay readable while they
  // are mapped, so the samples can still be copied.
  source.copySamples(&first, 0, 1);
  EXPECT_EQ(first, expected[0]);
}

TEST_F(DiskBackedSourceTest, EveryFailureIsTheSourceErrorAndLeavesNoTemporaryFile) {
  const auto wav = makeFixture("tone-44k.wav", "sox -n -r 44100 -c 1 -b 16 {out} synth 0.5 sine 440");
  std::string bytes;
  {
    std::ifstream in(wav, std::ios::binary);
    bytes.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  const auto headerOnly = fixtureDir() / "header-only.wav";
  // 44 bytes is the length of a plain PCM WAV header, so this file can be opened but has no
  // samples to read.
  writeBytes(headerOnly, bytes.substr(0, 44));

  struct Case {
    const char* what;
    std::filesystem::path file;
    int rate;
    std::string messageStart;
    bool logged;  // logged under "Streaming audio source creation failed"
  };
  const Case cases[] = {
      {"missing file", fixtureDir() / "nope.wav", 16000,
       "Streaming audio source creation failed: Cannot open audio file " + (fixtureDir() / "nope.wav").string(), true},
      {"no audio in the data", headerOnly, 16000, "Failed while reading audio: Failed to read audio from ", false},
      {"unusable rate", wav, 0,
       "Unsupported audio format 1 ch, 44100 Hz, Float32, deinterleaved; failed to create converter", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::LogCapture log;
    try {
      (void)AudioSourceFactory().makeDiskBackedSource(c.file, c.rate);
      ADD_FAILURE() << "no error";
    } catch (const AudioSourceError& e) {
      EXPECT_EQ(e.message().rfind(c.messageStart, 0), 0u) << e.message();
      EXPECT_EQ(e.description(), "Processing failed: " + e.message());
      // Counting shows that a logged failure appears exactly once, with the same text as the
      // exception, and that the other failures add no entry with this prefix.
      int creationLogs = 0;
      for (const auto& entry : log.entries("AudioSourceFactory")) {
        if (entry.level == unilog::Level::Error &&
            entry.message.rfind("Streaming audio source creation failed: ", 0) == 0) {
          ++creationLogs;
          EXPECT_EQ(entry.message, e.message());
        }
      }
      EXPECT_EQ(creationLogs, c.logged ? 1 : 0);
    }
    // Checked after each case, so a partly written file from a conversion that failed midway would
    // show up here.
    EXPECT_TRUE(streamingFiles(tmp_).empty());
  }

  // A temporary folder that does not exist.
  testsupport::ScopedEnvironment absent("TMPDIR", (tmp_ / "absent").string());
  // The environment object just above overrides the fixture's TMPDIR. The missing folder has to be
  // reported as an error that names the path, not created.
  try {
    (void)AudioSourceFactory().makeDiskBackedSource(wav, 16000);
    ADD_FAILURE() << "no error";
  } catch (const AudioSourceError& e) {
    EXPECT_EQ(
        e.message().rfind(
            "Failed to create temporary audio buffer at " + (tmp_ / "absent").string() + "/vocalith-streaming-", 0),
        0u)
        << e.message();
  }
}

// Sample files that a killed process left are removed by the first one made
// in their folder; a file another process still maps stays, and so does one
// a source of this process maps.
TEST_F(DiskBackedSourceTest, FirstSourceSweepsSampleFilesNobodyHolds) {
  // These names go straight from the prefix to the UUID without a process id, so the lock is what
  // shows whether a file is in use.
  const auto stale = tmp_ / "vocalith-streaming-00000000-0000-4000-8000-000000000001.raw";
  const auto held = tmp_ / "vocalith-streaming-00000000-0000-4000-8000-000000000002.raw";
  const auto unrelated = tmp_ / "recording.raw";
  for (const auto& path : {stale, held, unrelated}) writeBytes(path, std::string(400, '\0'));
  // An flock belongs to the open file description, so a lock taken through this descriptor stands
  // in for one held by another process. O_CLOEXEC keeps the commands run by makeFixture from
  // inheriting the descriptor and the lock with it.
  const int holder = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_SH), 0);

  const auto wav = makeFixture("tone-44k.wav", "sox -n -r 44100 -c 1 -b 16 {out} synth 0.5 sine 440");
  auto [source, seconds] = AudioSourceFactory().makeDiskBackedSource(wav, 16000);
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(held));
  // Nobody holds this file either, but its name lacks the prefix, so the sweep has to leave it
  // alone.
  EXPECT_TRUE(std::filesystem::exists(unrelated));
  EXPECT_TRUE(std::filesystem::exists(source.fileURL()));
  ::close(holder);
  source.cleanup();
}

namespace {

// The id of a process that has ended (and been reaped).
pid_t endedProcess() {
  const pid_t pid = ::fork();
  // _exit runs none of the exit handlers inherited from the test process and does not flush its
  // copied stdio buffers a second time.
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// n has to be a single digit: it completes the last UUID group, 11 zeros and one digit, to 12
// characters.
std::string streamingName(pid_t owner, int n) {
  return "vocalith-streaming-" + std::to_string(owner) + "-00000000-0000-4000-8000-00000000000" + std::to_string(n) +
         ".raw";
}

}  // namespace

// The first factory of a process, before it makes anything, removes the
// sample files of processes that have ended; the file of a process that
// runs stays, claimed or not.
TEST_F(DiskBackedSourceTest, AStartingFactorySweepsTheFilesOfEndedProcessesOnly) {
  // The child sleeps so that its id belongs to a running process until the kill at the end. The
  // checks in between are EXPECTs, which do not return early, so a failed one still reaches that
  // kill.
  const pid_t running = ::fork();
  if (running == 0) {
    ::pause();
    ::_exit(0);
  }
  const auto ended = tmp_ / streamingName(endedProcess(), 1);
  const auto live = tmp_ / streamingName(running, 2);
  // Neither file is locked, so only the process id in the name can tell them apart.
  for (const auto& path : {ended, live}) writeBytes(path, std::string(400, '\0'));

  const AudioSourceFactory factory;
  EXPECT_FALSE(std::filesystem::exists(ended));
  EXPECT_TRUE(std::filesystem::exists(live));
  const auto wav = makeFixture("tone-44k.wav", "sox -n -r 44100 -c 1 -b 16 {out} synth 0.5 sine 440");
  auto [source, seconds] = factory.makeDiskBackedSource(wav, 16000);
  // Making a source sweeps as well, and an unlocked file has to survive that too as long as the
  // process in its name runs.
  EXPECT_TRUE(std::filesystem::exists(live));
  source.cleanup();

  ::kill(running, SIGKILL);
  ::waitpid(running, nullptr, 0);
}

// A sample file goes with its process: at exit or quick_exit, and when SIGINT or SIGTERM
// ends it. Only SIGKILL leaves it, for the next process's sweep.
TEST_F(DiskBackedSourceTest, TheFileGoesWithItsProcess) {
  // Has to come before the first EXPECT_EXIT. The fast style would only fork, and the child would
  // carry over state of this process such as installed handlers or a sweep already done.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each death test runs this test again in a new process, which takes this
  // one's folder from the environment.
  const char* inherited = std::getenv("VOCALITH_SAMPLE_FILE_TEST_DIR");
  // In the new process tmp_ lies under a different process id, so without the inherited path the
  // parent would look for leftover files in the wrong folder.
  const std::filesystem::path folder = inherited ? std::filesystem::path(inherited) : tmp_;
  testsupport::ScopedEnvironment share("VOCALITH_SAMPLE_FILE_TEST_DIR", folder.string());
  testsupport::ScopedEnvironment tmpdir("TMPDIR", folder.string());
  const auto wav = makeFixture("tone-44k.wav", "sox -n -r 44100 -c 1 -b 16 {out} synth 0.5 sine 440");
  const auto makeAndEnd = [&](const std::function<void()>& end) {
    auto made = AudioSourceFactory().makeDiskBackedSource(wav, 16000);
    // Code 9 matches none of the endings expected below, so a file that was never made cannot pass
    // for one that was removed.
    if (!std::filesystem::exists(made.first.fileURL())) std::_Exit(9);
    // None of these endings unwinds the stack, so the destructor of `made` does not run and the
    // removal has to come from exit or signal handling.
    end();
  };
  // KilledBySignal requires the process to die of the signal itself. Removing the file and then
  // exiting with a code would not pass.
  EXPECT_EXIT(makeAndEnd([] { ::raise(SIGINT); }), ::testing::KilledBySignal(SIGINT), "");
  EXPECT_EXIT(makeAndEnd([] { ::raise(SIGTERM); }), ::testing::KilledBySignal(SIGTERM), "");
  EXPECT_EXIT(makeAndEnd([] { std::exit(3); }), ::testing::ExitedWithCode(3), "");
  EXPECT_EXIT(makeAndEnd([] { std::quick_exit(4); }), ::testing::ExitedWithCode(4), "");
  EXPECT_TRUE(streamingFiles(folder).empty());

  EXPECT_EXIT(makeAndEnd([] { ::raise(SIGKILL); }), ::testing::KilledBySignal(SIGKILL), "");
  const auto left = streamingFiles(folder);
  // SIGKILL cannot be caught, so the one file made by that child has to remain.
  ASSERT_EQ(left.size(), 1u);
  // A killed process's lock may outlive it by a moment (the kernel drops it
  // after the parent has seen the end): the sweep comes after that.
  const int fd = ::open(left.front().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // LOCK_NB returns at once, so this polls every 5 ms and gives up after 10 seconds instead of
  // hanging. The close that follows drops the lock gained here, which would otherwise make the
  // file look held to the sweep.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::close(fd);
  const AudioSourceFactory next;  // this process's first for the folder
  EXPECT_TRUE(streamingFiles(folder).empty());
}

// While a sample file exists its handler runs before the one that was there,
// which still gets the signal; once the last file is gone, the process's
// handlers are as they were.
std::atomic<int> gEarlierHandlerCalls{0};

TEST_F(DiskBackedSourceTest, TheSignalStillReachesTheEarlierHandler) {
  struct sigaction earlier {
  }, original{};
  // A lambda without captures converts to the plain function pointer needed here. It only touches
  // an atomic, because a handler can interrupt the code at any point.
  earlier.sa_handler = [](int) { ++gEarlierHandlerCalls; };
  sigemptyset(&earlier.sa_mask);
  // `original` keeps the handler from before the test, which the last line puts back for the tests
  // that follow.
  ASSERT_EQ(::sigaction(SIGINT, &earlier, &original), 0);
  const auto wav = makeFixture("tone-44k.wav", "sox -n -r 44100 -c 1 -b 16 {out} synth 0.5 sine 440");

  auto [source, seconds] = AudioSourceFactory().makeDiskBackedSource(wav, 16000);
  // A null new action makes the next call a query that changes nothing.
  struct sigaction during {};
  ::sigaction(SIGINT, nullptr, &during);
  EXPECT_NE(during.sa_handler, earlier.sa_handler) << "no handler of its own while the file exists";
  ::raise(SIGINT);
  // raise returns after the handler has run, so the count can be read at once. The process goes on
  // because the earlier handler does not end it.
  EXPECT_EQ(gEarlierHandlerCalls.load(), 1);
  EXPECT_FALSE(std::filesystem::exists(source.fileURL()));
  // The handler has already removed the file, so this cleanup meets a path that no longer exists.
  source.cleanup();

  // A second file, made and removed without a signal, shows that the handlers also go back through
  // plain cleanup.
  auto [second, more] = AudioSourceFactory().makeDiskBackedSource(wav, 16000);
  second.cleanup();
  struct sigaction after {};
  ::sigaction(SIGINT, nullptr, &after);
  EXPECT_EQ(after.sa_handler, earlier.sa_handler);
  // sa_handler and sa_sigaction may share storage, so the address alone does not settle it: the
  // flag has to be clear for the one-argument handler to be in force.
  EXPECT_EQ(after.sa_flags & SA_SIGINFO, 0);
  ::sigaction(SIGINT, &original, nullptr);
}
