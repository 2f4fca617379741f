// The file panel through its phases with the fixture recognizer (tones as
// words): drops, progress of a chunked file, no speech, no model, cancel
// followed by a new file, several files, a text file, the keys, the
// keyboard alone, reopening; and the progress pane's bar and caption.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QTest>
#include <atomic>
#include <set>
#include <thread>

#include "AsrFixture.hpp"
#include "murmelo/testing/AppHarness.hpp"
#include "murmelo/transcriber/VocalithRecognizer.hpp"
#include "murmelo/ui/AudioFilePanel.hpp"
#include "support/UiTesting.hpp"
#include "vocalith/asr/ASRConstants.hpp"

using namespace murmelo;
using namespace murmelo::ui;
using murmelo::testing::AppHarness;
using namespace std::chrono_literals;
namespace fx = vocalith::asrfixture;
namespace fs = std::filesystem;

namespace murmelo::ui {
// Drives the audio file panel from a dropped or chosen file to its last phase, and checks the
// state, the pane on show and the keyboard focus against one another. A test creates the AppState
// through the harness, then panel() builds the panel on first use and records its phases in seen_.
// Work posted to app_.queue waits until the test runs that queue, so phases can be checked between
// steps. PrintTo stands in the namespace of FilePhase because GoogleTest finds it there by
// argument lookup.
void PrintTo(const FilePhase& phase, std::ostream* out) {
  // Indexed by the numeric value of the kind, so the words must keep the order of the
  // FilePhase::Kind enumerators.
  const char* kinds[] = {"loading", "transcribing", "done", "failed", "idle"};
  *out << kinds[int(phase.kind)] << "(" << phase.filename << ", " << phase.progress << ", \"" << phase.text << "\")";
}
}  // namespace murmelo::ui

namespace {

QUrl url(const fs::path& file) { return QUrl::fromLocalFile(QString::fromStdString(file.string())); }

// The fixture models in their family's folder, written once for the test program.
fs::path fixtureModels() {
  // Declared before family, so the folder exists when the initialiser below writes into it, and it
  // lasts until the program ends.
  static uitest::ScratchFolder folder;
  static const fs::path family = [] {
    const fs::path path = folder / "parakeet-tdt-0.6b-v3";
    fx::writeModelSet(path);
    return path;
  }();
  return family;
}

// A test must set state_, through loadFixtureRecognizer or by itself, before it first calls
// panel(), file() or kind(), since building the panel dereferences it.
class AudioFilePanelTest : public ::testing::Test {
 protected:
  AudioFilePanelTest() { uitest::offscreenApplication(); }

  // The hub over the fixture recognizer, loaded.
  void loadFixtureRecognizer() {
    state_ = app_.create(std::make_shared<VocalithRecognizerLoader>(fixtureModels()));
    ASSERT_TRUE(app_.queue.runUntil([&] { return state_->modelLoadTask().isDone(); }, 60s));
    // A finished task may also have failed, so success is asked separately and the status text
    // explains a failure.
    ASSERT_TRUE(state_->transcriber().isLoaded()) << state_->statusText.get();
  }

  // Built on first use, which leaves the test time to prepare state_. Later calls return the same
  // panel with its one observer, so phases are not recorded twice.
  QtAudioFilePanel& panel() {
    if (!panel_) {
      panel_ = std::make_unique<QtAudioFilePanel>(app_.queue, state_->transcriber(), [this] { return chosen_; });
      panel_->show();
      observer_ = panel_->state()->phase.observe([this](const FilePhase& phase) { seen_.push_back(phase); });
    }
    return *panel_;
  }
  FileTranscriptionState& file() { return *panel().state(); }
  FilePhase::Kind kind() { return file().phase.get().kind; }
  bool runUntilSettled() {
    // Idle does not count as settled: waiting on a cancelled file would use up the 60 seconds and
    // return false.
    return app_.queue.runUntil([&] { return kind() == FilePhase::Kind::done || kind() == FilePhase::Kind::failed; },
                               60s);
  }
  fs::path wav(const std::string& name, const std::vector<float>& samples) {
    const fs::path path = scratch_ / name;
    fx::writeWav(path, samples);
    return path;
  }

  // Members are destroyed in reverse order: observer_ goes before the seen_ it appends to and the
  // panel_ it watches, and panel_ goes before the state_ and app_ whose transcriber and queue it
  // was given.
  uitest::ScratchFolder scratch_;
  AppHarness app_;
  std::shared_ptr<AppState> state_;
  std::optional<fs::path> chosen_;
  std::unique_ptr<QtAudioFilePanel> panel_;
  std::vector<FilePhase> seen_;
  Subscription observer_;
};

TEST_F(AudioFilePanelTest, ADroppedWavEndsDoneWithItsWords) {
  loadFixtureRecognizer();
  const fx::Utterance speech = fx::speak({{9}, {10}, {11}});
  ASSERT_TRUE(uitest::dropUrls(*panel().view()->dropZone(), {url(wav("memo one.wav", speech.samples))}));
  // The queue has not run since the drop, so the loading phase must have been set within the drop
  // itself.
  EXPECT_EQ(file().phase.get(), FilePhase::loading("memo one.wav"));
  EXPECT_EQ(panel().view()->currentPane(), panel().view()->progressPane());
  EXPECT_EQ(panel().view()->progressPane()->caption()->text(), QStringLiteral("Loading audio\u2026"));
  ASSERT_TRUE(runUntilSettled());
  EXPECT_EQ(file().phase.get(), FilePhase::done("memo one.wav", speech.text));
  EXPECT_EQ(panel().view()->currentPane(), panel().view()->resultPane());
  EXPECT_EQ(panel().view()->resultPane()->textView()->toPlainText(), QString::fromStdString(speech.text));
  // Entry 0 is the loading phase. The idle phase in force when the observer was added is not in
  // the list, so transcribing at 0 comes second.
  EXPECT_EQ(seen_.at(1), FilePhase::transcribing("memo one.wav", 0));
}

TEST_F(AudioFilePanelTest, ALongChunkedFileReportsProgress) {
  loadFixtureRecognizer();
  // Three times maxModelSamples is more than one pass of the model takes, so the file is worked
  // through in pieces with progress between them.
  const fx::Utterance speech = fx::speak(fx::words(6), 2, 3 * vocalith::ASRConstants::maxModelSamples);
  file().transcribe(wav("long.wav", speech.samples));
  ASSERT_TRUE(runUntilSettled());
  EXPECT_EQ(kind(), FilePhase::Kind::done) << file().phase.get().text;
  // The highest value is kept because the first transcribing phase carries 0. The check asks only
  // for more than 0, as the exact steps depend on how the file is split.
  double most = 0;
  for (const FilePhase& phase : seen_) {
    if (phase.kind == FilePhase::Kind::transcribing) most = std::max(most, phase.progress);
  }
  EXPECT_GT(most, 0.0);
}

TEST_F(AudioFilePanelTest, FailuresShowTheirMessage) {
  loadFixtureRecognizer();
  file().transcribe(wav("silence.wav", std::vector<float>(32000, 0.0f)));
  ASSERT_TRUE(runUntilSettled());
  EXPECT_EQ(file().phase.get(), FilePhase::failed("No speech detected in the audio file."));
  EXPECT_EQ(panel().view()->currentPane(), panel().view()->failurePane());
  EXPECT_EQ(panel().view()->failurePane()->messageLabel()->text(), "No speech detected in the audio file.");

  // Clears the first failure, which would otherwise count as settled for the next wait.
  file().reset();
  // Starts like a WAV file but has no usable header. The wording of the message is left open; it
  // must just not be empty.
  file().transcribe(scratch_.write("broken.wav", "RIFF and nothing else"));
  ASSERT_TRUE(runUntilSettled());
  EXPECT_EQ(kind(), FilePhase::Kind::failed);
  EXPECT_FALSE(file().phase.get().text.empty());
}

TEST_F(AudioFilePanelTest, BeforeTheModelHasLoadedAFileFailsAtOnce) {
  // The hold must come before create, which starts the load; otherwise the model could be ready by
  // the time the file is handed over.
  app_.loader->hold();
  state_ = app_.create();
  app_.queue.runPending();
  file().transcribe(wav("early.wav", fx::speak({{1}}).samples));
  ASSERT_TRUE(runUntilSettled());
  EXPECT_EQ(file().phase.get(), FilePhase::failed("Model not loaded yet"));
  // Lets the held load finish before the fixture is torn down.
  app_.loader->release();
  app_.finishLoading();
}

TEST_F(AudioFilePanelTest, ACancelledFilesResultNeverShows) {
  loadFixtureRecognizer();
  // Four times maxModelSamples keeps the first file busy long enough for the cancel to arrive
  // while it is being transcribed.
  const fx::Utterance first = fx::speak(fx::words(8, 3), 2, 4 * vocalith::ASRConstants::maxModelSamples);
  const fx::Utterance second = fx::speak({{9}, {10}, {11}});
  file().transcribe(wav("first.wav", first.samples));
  // Moves the file on from loading to transcribing without waiting for its result.
  app_.queue.runPending();
  ASSERT_EQ(kind(), FilePhase::Kind::transcribing);
  panel().view()->progressPane()->cancelButton()->click();
  // Checked before the queue runs again: the click itself must set idle and let go of the task.
  EXPECT_EQ(file().phase.get(), FilePhase::idle());
  EXPECT_FALSE(file().currentTask());
  file().transcribe(wav("second.wav", second.samples));
  ASSERT_TRUE(runUntilSettled());
  EXPECT_EQ(file().phase.get(), FilePhase::done("second.wav", second.text));
  // Whatever the first call came back with, later, is dropped.
  app_.queue.runUntil([] { return false; }, 300ms);
  EXPECT_EQ(file().phase.get(), FilePhase::done("second.wav", second.text));
  // Looks through the whole history, since a late result that was overwritten afterwards would not
  // show in the final phase. Phases other than done are mapped to an empty name and pass.
  for (const FilePhase& phase : seen_)
    EXPECT_NE(phase.kind == FilePhase::Kind::done ? phase.filename : "", "first.wav");
}

TEST_F(AudioFilePanelTest, OnlyTheFirstOfSeveralDroppedFilesAndNoTextFile) {
  loadFixtureRecognizer();
  DropZone& zone = *panel().view()->dropZone();
  // The drop of a text file is accepted but starts nothing, while a drop without any URL is
  // refused.
  EXPECT_TRUE(uitest::dropUrls(zone, {url(scratch_.write("notes.txt", "hello"))}));
  EXPECT_EQ(file().phase.get(), FilePhase::idle());
  EXPECT_FALSE(uitest::dropUrls(zone, {}));
  const fx::Utterance speech = fx::speak({{4}, {5}});
  // The two files hold different words, so a mix-up would show in the transcript as well as in the
  // name.
  ASSERT_TRUE(uitest::dropUrls(zone, {url(wav("a.wav", speech.samples)), url(wav("b.wav", fx::speak({{6}}).samples))}));
  ASSERT_TRUE(runUntilSettled());
  EXPECT_EQ(file().phase.get(), FilePhase::done("a.wav", speech.text));
}

TEST_F(AudioFilePanelTest, KeysCancelLeaveAFailureAndCopyATranscript) {
  loadFixtureRecognizer();
  QWidget* window = panel().panel();
  // Qt ties keyboard focus and window shortcuts to the active window, so the panel is made active
  // before keys are sent.
  QApplication::setActiveWindow(window);
  // The phase is set by hand with no transcription behind it, which tests the key handling alone.
  file().phase = FilePhase::transcribing("x.wav", 0.5);
  QTest::keyClick(window, Qt::Key_Escape);
  EXPECT_EQ(file().phase.get(), FilePhase::idle());

  file().phase = FilePhase::failed("Nope");
  QTest::keyClick(window, Qt::Key_Return);
  EXPECT_EQ(file().phase.get(), FilePhase::idle());

  file().phase = FilePhase::done("x.wav", "the transcript");
  QGuiApplication::clipboard()->clear();
  QTest::keyClick(window, Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "the transcript");
  ResultPane& result = *panel().view()->resultPane();
  EXPECT_EQ(result.copyButton()->text(), "Copied!");
  // Moves the harness's clock on, so the button's label changes back without a real wait.
  app_.queue.advance(1500ms);
  EXPECT_EQ(result.copyButton()->text(), "Copy");
  result.anotherButton()->click();
  EXPECT_EQ(file().phase.get(), FilePhase::idle());
}

// The widgets Tab reaches in `window`, going round once and more.
std::set<QWidget*> reachedByTab(QWidget* window) {
  std::set<QWidget*> reached;
  // Eight presses go more than once round the largest expected set, which has three widgets, so a
  // stray stop in the tab order would turn up too.
  for (int i = 0; i < 8; ++i) {
    // QTest sends the key to the widget it is given, so it has to follow the focus; the window
    // takes the key when nothing has it.
    QTest::keyClick(window->focusWidget() ? window->focusWidget() : window, Qt::Key_Tab);
    reached.insert(window->focusWidget());
  }
  return reached;
}

TEST_F(AudioFilePanelTest, TheKeyboardAloneChoosesAFileCancelsAndCloses) {
  state_ = app_.create();
  app_.finishLoading();
  int chooserOpened = 0;
  // This local panel and the file reference below hide the fixture's members of the same names.
  // Its chooser counts its calls and returns no file, so the phase stays idle however often it
  // opens.
  QtAudioFilePanel panel(app_.queue, state_->transcriber(), [&] {
    ++chooserOpened;
    return std::nullopt;
  });
  panel.show();
  QWidget* window = panel.panel();
  QApplication::setActiveWindow(window);
  FileTranscriptionView& view = *panel.view();
  FileTranscriptionState& file = *panel.state();

  // The drop zone has the focus; Space, Return, Enter and Ctrl+O open the chooser.
  DropZone* zone = view.dropZone();
  EXPECT_TRUE(zone->hasFocus());
  for (const Qt::Key key : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter}) QTest::keyClick(zone, key);
  QTest::keyClick(zone, Qt::Key_O, Qt::ControlModifier);
  // Three plain keys and Ctrl+O make four. The later checks expect the same 4, which shows that
  // nothing after this opened the chooser.
  EXPECT_EQ(chooserOpened, 4);
  EXPECT_EQ(reachedByTab(window), std::set<QWidget*>{zone});

  // The focus follows the phase to each pane's button, and Tab reaches every one.
  file.phase = FilePhase::transcribing("x.wav", 0.5);
  EXPECT_TRUE(view.progressPane()->cancelButton()->hasFocus());
  EXPECT_EQ(reachedByTab(window), std::set<QWidget*>{view.progressPane()->cancelButton()});
  QTest::keyClick(window->focusWidget(), Qt::Key_Escape);
  EXPECT_EQ(file.phase.get(), FilePhase::idle());
  EXPECT_TRUE(zone->hasFocus());
  // Escape during a transcription cancels it and leaves the window open; a second Escape, from
  // idle, is what closes it further down.
  EXPECT_TRUE(window->isVisible());

  file.phase = FilePhase::done("x.wav", "the transcript");
  ResultPane& result = *view.resultPane();
  EXPECT_TRUE(result.copyButton()->hasFocus());
  EXPECT_EQ(reachedByTab(window), (std::set<QWidget*>{result.textView(), result.anotherButton(), result.copyButton()}));
  QTest::keyClick(window->focusWidget(), Qt::Key_O, Qt::ControlModifier);
  EXPECT_EQ(chooserOpened, 4) << "a new file only from the drop zone";

  file.phase = FilePhase::failed("Nope");
  EXPECT_TRUE(view.failurePane()->tryAgainButton()->hasFocus());
  EXPECT_EQ(reachedByTab(window), std::set<QWidget*>{view.failurePane()->tryAgainButton()});
  QTest::keyClick(window->focusWidget(), Qt::Key_Return);
  EXPECT_EQ(file.phase.get(), FilePhase::idle());

  // Escape with nothing under way closes the panel, which keeps its state.
  QTest::keyClick(zone, Qt::Key_Escape);
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(file.phase.get(), FilePhase::idle());
  EXPECT_EQ(chooserOpened, 4);

  // Ctrl+W and Ctrl+F4 close it in any phase;
  // what is under way goes on.
  for (const Qt::Key key : {Qt::Key_W, Qt::Key_F4}) {
    // The round before closed the window, so it is shown and made active again before the next
    // key.
    panel.show();
    QApplication::setActiveWindow(window);
    file.phase = FilePhase::transcribing("x.wav", 0.5);
    QTest::keyClick(window->focusWidget(), key, Qt::ControlModifier);
    EXPECT_FALSE(window->isVisible()) << QKeySequence(Qt::CTRL | key).toString().toStdString();
    EXPECT_EQ(file.phase.get(), FilePhase::transcribing("x.wav", 0.5));
  }
}

// The window manager gave the keyboard to another window (or none) when the
// chooser closed: the panel takes it back, whether a file was chosen or not.
TEST_F(AudioFilePanelTest, ThePanelIsActiveAgainWhenTheChooserCloses) {
  state_ = app_.create();  // no model: a chosen file fails at once
  QWidget other;
  other.show();
  std::optional<fs::path> chosen;
  // The chooser hands activation to the other window and confirms it, so the check after the key
  // press proves that the panel took it back and had not simply kept it. It captures chosen by
  // reference, so the loop below decides what it returns.
  QtAudioFilePanel panel(app_.queue, state_->transcriber(), [&] {
    other.activateWindow();
    QApplication::processEvents();
    EXPECT_EQ(QApplication::activeWindow(), &other);
    return chosen;
  });
  panel.show();
  QWidget* window = panel.panel();
  // The round without a file comes first because it leaves the panel idle with its drop zone; the
  // other ends in the failure pane.
  for (const bool choose : {false, true}) {
    if (choose) chosen = scratch_ / "a.wav";
    window->activateWindow();
    QApplication::processEvents();
    QTest::keyClick(panel.view()->dropZone(), Qt::Key_Space);
    QApplication::processEvents();
    EXPECT_EQ(QApplication::activeWindow(), window) << (choose ? "a file chosen" : "none chosen");
    if (choose) {
      ASSERT_TRUE(app_.queue.runUntil([&] { return panel.state()->phase.get().kind == FilePhase::Kind::failed; }));
      EXPECT_TRUE(panel.view()->failurePane()->tryAgainButton()->hasFocus());
    } else {
      EXPECT_TRUE(panel.view()->dropZone()->hasFocus());
    }
  }
  window->close();
}

TEST_F(AudioFilePanelTest, ThePanelIsKeptAndReopensWithItsState) {
  loadFixtureRecognizer();
  QWidget* window = panel().panel();
  EXPECT_EQ(window->windowTitle(), "Transcribe Audio File");
  EXPECT_EQ(window->size(), QSize(520, 380));
  EXPECT_EQ(window->minimumSize(), QSize(480, 320));
  // Among the windows, so that Settings and Report a Bug open in front of it.
  EXPECT_FALSE(window->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  file().phase = FilePhase::done("kept.wav", "kept text");
  window->close();
  panel().show();
  EXPECT_EQ(panel().panel(), window);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(file().phase.get(), FilePhase::done("kept.wav", "kept text"));
  // The request is below the minimum in both directions, so 100 by 100 becomes 480 by 320.
  window->resize(100, 100);
  EXPECT_EQ(window->size(), QSize(480, 320));
}

TEST_F(AudioFilePanelTest, TheProgressPaneShowsAnIndeterminateBarUntilTheFirstValue) {
  loadFixtureRecognizer();
  ProgressPane& pane = *panel().view()->progressPane();
  file().phase = FilePhase::transcribing("x.wav", 0);
  // A QProgressBar whose minimum and maximum are both 0 shows a busy indicator, which stands here
  // for progress that has no value yet.
  EXPECT_EQ(pane.bar()->maximum(), 0);
  EXPECT_EQ(pane.caption()->text(), QStringLiteral("Transcribing\u2026"));
  file().phase = FilePhase::transcribing("x.wav", 0.4237);
  EXPECT_GT(pane.bar()->maximum(), 0);
  // Compares the filled share and not the raw value, so the bar is free to use any scale fine
  // enough for a hundredth.
  EXPECT_NEAR(double(pane.bar()->value()) / pane.bar()->maximum(), 0.4237, 0.01);
  // 0.4237 is 42.37 percent and appears as a whole 42.
  EXPECT_EQ(pane.caption()->text(), QStringLiteral("42%  \u00B7  Transcribing\u2026"));
}

// Reports a quarter done, then works until it is told to stop.
class StoppableRecognizer final : public Recognizer {
 public:
  std::string transcribe(std::vector<float>, std::stop_token) override { return {}; }
  std::string transcribeFile(const fs::path&, std::stop_token stop,
                             const std::function<void(double)>& progress) override {
    progress(0.25);
    // Longer than the 30 seconds the test waits for the stop, so a missed stop fails the test
    // first and this loop still ends by itself.
    const auto deadline = std::chrono::steady_clock::now() + 40s;
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    // Read from the token, so running into the deadline does not pass for a stop.
    stopped = stop.stop_requested();
    return "words that came too late";
  }
  // Atomic because the test polls it while transcribeFile may be running on another thread.
  std::atomic<bool> stopped{false};
};

class StoppableLoader final : public RecognizerLoader {
 public:
  std::shared_ptr<Recognizer> load(const ProgressHandler&) override { return recognizer; }
  // Held by the loader so that the test can read the stopped flag of the same recognizer the app
  // was given.
  std::shared_ptr<StoppableRecognizer> recognizer = std::make_shared<StoppableRecognizer>();
};

TEST_F(AudioFilePanelTest, CancelStopsTheRecognizerAndDropsItsResult) {
  auto loader = std::make_shared<StoppableLoader>();
  state_ = app_.create(loader);
  app_.finishLoading();
  // No such file is written; this recognizer ignores the path.
  file().transcribe(scratch_ / "long.wav");
  // Seeing 0.25 proves that the recognizer is inside its call, so the cancel has something to
  // stop.
  ASSERT_TRUE(app_.queue.runUntil([&] { return file().phase.get() == FilePhase::transcribing("long.wav", 0.25); }));
  EXPECT_EQ(panel().view()->progressPane()->caption()->text(), QStringLiteral("25%  \u00B7  Transcribing\u2026"));
  panel().view()->progressPane()->cancelButton()->click();
  EXPECT_TRUE(app_.queue.runUntil([&] { return loader->recognizer->stopped.load(); }, 30s));
  // The condition stays false, so the queue runs for the full 200 ms and a late result has time to
  // arrive.
  app_.queue.runUntil([] { return false; }, 200ms);
  EXPECT_EQ(file().phase.get(), FilePhase::idle());
}

TEST(AudioFileTypes, AudioTypesAndTheirDescendantsPass) {
  uitest::offscreenApplication();
  // The upper-case WAV shows that the case of the ending does not matter.
  for (const char* name : {"a.mp3", "b.m4a", "c.WAV", "d.aiff", "e.flac", "f.ogg", "g.opus"}) {
    EXPECT_TRUE(isAudioFile(name)) << name;
  }
  // Covers a video container and a name with no ending at all, besides plain other types.
  for (const char* name : {"a.txt", "b.mp4", "c", "d.pdf", "e.png"}) EXPECT_FALSE(isAudioFile(name)) << name;
}

}  // namespace
