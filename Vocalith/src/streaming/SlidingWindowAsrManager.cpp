/*
 * Recognizes a live audio stream in overlapping windows on a background thread. streamAudio()
 * queues buffers; the job begun by start() converts them, cuts windows out of sampleBuffer_,
 * decodes each one, keeps the tokens of its centre and sends an update. finish() closes the input,
 * waits for the job and returns the whole text, while cancel() drops what is left. mutex_ guards
 * the recognizer state and is held while a buffer is processed; updatesMutex_ guards just the
 * update stream and is the inner lock where both are held.
 */
#include "vocalith/streaming/SlidingWindowAsrManager.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <thread>

#include "foundation/UnicodeText.hpp"
#include "vocabulary/TextMatching.hpp"
#include "vocalith/asr/ASRConfig.hpp"
#include "vocalith/asr/AsrManager.hpp"
#include "vocalith/audio/AudioConverter.hpp"
#include "vocalith/foundation/CancellationError.hpp"
#include "vocalith/foundation/ErrorDescription.hpp"
#include "vocalith/vocabulary/CtcTokenizer.hpp"

namespace vocalith {

namespace {

constexpr std::int64_t kFrameSamples = 1280;          // one encoder frame, 80 ms
constexpr std::int64_t kModelWindowSamples = 240000;  // the recognizer's input, 15 s
// A decoder state carried into the next chunk resumes at this frame of it.
constexpr std::int64_t kResumeFrames = 25;
// The pieces of a longer window start whole frames apart. They overlap by the
// frames a carried decoder state skips and by kSharedPieceFrames more, which
// both decode: a piece leaves a token whose duration runs past its end to the
// next piece, which must therefore resume before that end.
constexpr std::int64_t kSharedPieceFrames = 8;
// 240000 / 1280 is 187 whole frames; less 25 and 8 that leaves 154 frames, or 197120 samples
// (12.32 s). Being a multiple of kFrameSamples, it keeps the pieces on one frame grid.
constexpr std::int64_t kPieceStepSamples =
    (kModelWindowSamples / kFrameSamples - kResumeFrames - kSharedPieceFrames) * kFrameSamples;
constexpr double kSampleRate = static_cast<double>(SlidingWindowAsrConfig::kSampleRate);

// Where two decoded spans meet (two windows' centres, or two pieces of one
// window), the same token can come out of both, placed a few frames apart:
// their frame grids may differ by half a frame, a decoder that resumes at
// the edge hears the rest of a word begun before it, and a token whose
// duration runs past a span's end comes out of the next span instead. So
// each span takes the tokens within kJoinReach beyond its edges too, and the
// span after an edge leaves out those near it (up to twice kJoinReach after
// it) that the span before took as the same token: the same id within
// kJoinReach, matched in order. A word said again is farther away.
constexpr std::int64_t kJoinReach = 4 * kFrameSamples;  // the longest token duration, 320 ms

// Whether the token at `position` is one the span before took (`before`: its
// tokens near the edge, in order); a match is used up with those before it.
template <typename JoinToken>
bool takenBefore(std::vector<JoinToken>& before, std::int64_t id, std::int64_t position) {
  const auto same = std::find_if(before.begin(), before.end(), [&](const auto& t) {
    return t.id == id && std::abs(t.position - position) <= kJoinReach;
  });
  if (same == before.end()) return false;
  before.erase(before.begin(), same + 1);
  return true;
}

std::string joinNonEmpty(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + " " + b;
}

}  // namespace

// The manager must be owned by a shared_ptr: start() uses shared_from_this() and
// transcriptionUpdates() uses weak_from_this().
std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrManager::create(SlidingWindowAsrConfig config) {
  return std::make_shared<SlidingWindowAsrManager>(Private{}, config);
}

// Delegates so that both ends of a single makeStream() result can go into their own members.
SlidingWindowAsrManager::SlidingWindowAsrManager(Private, SlidingWindowAsrConfig config)
    : SlidingWindowAsrManager(config, AsyncStream<AudioPcmBuffer>::makeStream()) {}

SlidingWindowAsrManager::SlidingWindowAsrManager(
    SlidingWindowAsrConfig config,
    std::pair<AsyncStream<AudioPcmBuffer>, AsyncStream<AudioPcmBuffer>::Continuation> input)
    : logger_("SlidingWindowASR"),
      audioConverter_(std::make_unique<AudioConverter>()),
      config_(config),
      inputSequence_(std::move(input.first)),
      inputBuilder_(std::move(input.second)) {
  logger_.info("Initialized SlidingWindowAsrManager with config: chunk=" + detail::shortestText(config_.chunkSeconds) +
               "s left=" + detail::shortestText(config_.leftContextSeconds) +
               "s right=" + detail::shortestText(config_.rightContextSeconds) + "s");
}

// The job's thread owns a reference to the manager, so this cannot run before the job has ended.
// Letting go of the last outside reference does not end the job; finish() or cancel() does.
SlidingWindowAsrManager::~SlidingWindowAsrManager() = default;

// This getter and those below wait for mutex_, which the job holds while it works through a
// buffer, so a call can take as long as the decoding in progress.
AudioSource SlidingWindowAsrManager::audioSource() const {
  std::lock_guard lock(mutex_);
  return audioSource_;
}

std::string SlidingWindowAsrManager::volatileTranscript() const {
  std::lock_guard lock(mutex_);
  return volatileTranscript_;
}

std::string SlidingWindowAsrManager::confirmedTranscript() const {
  std::lock_guard lock(mutex_);
  return confirmedTranscript_;
}

std::int64_t SlidingWindowAsrManager::receivedSamples() const {
  std::lock_guard lock(mutex_);
  return totalReceived();
}

std::int64_t SlidingWindowAsrManager::bufferStartIndex() const {
  std::lock_guard lock(mutex_);
  return bufferStartIndex_;
}

std::int64_t SlidingWindowAsrManager::nextWindowCenterStart() const {
  std::lock_guard lock(mutex_);
  return nextWindowCenterStart_;
}

std::int64_t SlidingWindowAsrManager::processedChunks() const {
  std::lock_guard lock(mutex_);
  return processedChunks_;
}

std::vector<std::int64_t> SlidingWindowAsrManager::accumulatedTokens() const {
  std::lock_guard lock(mutex_);
  return accumulatedTokens_;
}

double SlidingWindowAsrManager::recognitionSeconds() const {
  std::lock_guard lock(mutex_);
  return recognitionSeconds_;
}

// Both limits are inclusive. processWindow() makes the same test inline, so a change to the rule
// has to be made in both places.
bool SlidingWindowAsrManager::confirms(const SlidingWindowAsrConfig& config, float confidence, double receivedSeconds) {
  return config.confirmationThreshold <= static_cast<double>(confidence) &&
         config.minContextForConfirmation <= receivedSeconds;
}

std::shared_ptr<AsrManager> SlidingWindowAsrManager::asrManager() const {
  std::lock_guard lock(mutex_);
  return asrManager_;
}

// --- starting and feeding ----------------------------------------------------

void SlidingWindowAsrManager::start(AudioSource source) {
  logger_.info(std::string("Starting sliding-window ASR engine for source: ") + audioSourceName(source) + "...");
  // Downloading and loading run before mutex_ is taken by the other overload, so the getters are
  // not held up by them.
  const std::filesystem::path folder = AsrModels::download(std::nullopt, false, AsrModelVersion::v3);
  const AsrModels models = AsrModels::load(folder, std::nullopt, AsrModelVersion::v3);
  start(models, source);
}

void SlidingWindowAsrManager::start(const AsrModels& models, AudioSource source) {
  std::lock_guard lock(mutex_);
  // Throws before anything has changed.
  config_.validate();
  // One manager runs one job: finish(), cancel() and reset() leave started_ set, so a second start
  // is refused even after the first job has ended.
  if (started_) throw SlidingWindowAsrError::streamAlreadyExists(audioSource_);
  logger_.info(std::string("Starting sliding-window ASR engine with pre-loaded models for source: ") +
               audioSourceName(source) + "...");
  audioSource_ = source;
  asrManager_ = std::make_shared<AsrManager>(ASRConfig::defaultConfig());
  asrManager_->initialize(models);
  asrManager_->initializeDecoderState(audioSource_);
  segmentIndex_ = 0;
  lastProcessedFrame_ = 0;
  accumulatedTokens_.clear();
  startTime_ = std::chrono::system_clock::now();

  // Set after the recognizer is ready. If initializing throws, started_ is still false and start
  // can be called again.
  started_ = true;
  std::promise<void> done;
  // A shared future, so that finish() can be called more than once and from several threads.
  jobDone_ = done.get_future().share();
  // The thread holds the manager alive through `self`, which is why it can be detached. It gets a
  // copy of the stop token, through which cancel() reaches a decode that is under way.
  std::thread([self = shared_from_this(), stop = jobStop_.get_token(), done = std::move(done)]() mutable {
    self->runJob(stop);
    done.set_value();
  }).detach();
  logger_.info("Sliding-window ASR engine started successfully");
}

// Does not take mutex_, so audio can be handed in while a window is being decoded.
void SlidingWindowAsrManager::streamAudio(AudioPcmBuffer buffer) { inputBuilder_.yield(std::move(buffer)); }

// There is one update stream at a time, and a new call takes the place of the stream handed out
// before. Updates sent before the first call are not kept for it.
AsyncStream<SlidingWindowAsrManager::Update> SlidingWindowAsrManager::transcriptionUpdates() {
  auto [stream, continuation] = AsyncStream<Update>::makeStream();
  std::optional<AsyncStream<Update>::Continuation> previous;
  {
    std::lock_guard lock(updatesMutex_);
    // Tells the streams apart when they end. After a second call the generation is 2, so the end
    // of stream 1 calls forgetUpdates(1), which leaves stream 2 alone.
    const std::uint64_t generation = ++updatesGeneration_;
    // The handler holds the manager weakly: the manager owns the continuation, and a strong
    // reference in its handler would keep both alive for good.
    continuation.setOnTermination([weak = weak_from_this(), generation](AsyncStreamTermination) {
      if (auto self = weak.lock()) self->forgetUpdates(generation);
    });
    previous = std::exchange(updateContinuation_, continuation);
  }
  // Dropped outside the lock: its end runs its termination handler.
  previous.reset();
  return stream;
}

void SlidingWindowAsrManager::forgetUpdates(std::uint64_t generation) {
  // Declared outside the locked block so that the continuation is destroyed after updatesMutex_ is
  // released, for the same reason as in transcriptionUpdates().
  std::optional<AsyncStream<Update>::Continuation> ended;
  {
    std::lock_guard lock(updatesMutex_);
    // An older stream that ends must not cut off the current one.
    if (generation != updatesGeneration_) return;
    ended = std::exchange(updateContinuation_, std::nullopt);
  }
}

void SlidingWindowAsrManager::emit(Update update) {
  std::optional<AsyncStream<Update>::Continuation> current;
  {
    std::lock_guard lock(updatesMutex_);
    // Copied so that yield() runs without updatesMutex_. With no stream the update is dropped,
    // though the transcripts already hold its text.
    current = updateContinuation_;
  }
  if (current) current->yield(std::move(update));
}

// --- ending ------------------------------------------------------------------

std::string SlidingWindowAsrManager::finish() {
  std::shared_future<void> job;
  {
    std::lock_guard lock(mutex_);
    logger_.info("Finishing sliding-window ASR...");
    // Copied under the lock but waited for without it: the job needs mutex_ for each buffer and
    // for the final windows, so waiting with it held would block both sides.
    job = jobDone_;
  }
  inputBuilder_.finish();
  // Not valid when start() was not called; there is no job to wait for then.
  if (job.valid()) job.wait();

  std::lock_guard lock(mutex_);
  std::string text;
  // Vocabulary replacements change the window texts but not accumulatedTokens_, so with boosting
  // set up the text has to come from the transcripts.
  if (customVocabulary_ && vocabularyRescorer_) {
    text = joinedTranscripts();
  } else if (!accumulatedTokens_.empty() && asrManager_) {
    // All tokens are converted in one go. Joining the window texts would put a space between two
    // windows even where a word's tokens are spread over both.
    text = asrManager_->convertTokensToText(accumulatedTokens_);
  } else {
    text = joinedTranscripts();
  }
  logger_.info("Final transcription: " + std::to_string(unicode::characterCount(text)) + " characters");
  return text;
}

std::string SlidingWindowAsrManager::joinedTranscripts() const {
  return joinNonEmpty(confirmedTranscript_, volatileTranscript_);
}

// Waits for the buffer in progress and then starts the stream again at position 0. The job keeps
// running, and buffers still queued are taken as the beginning of the new stream.
void SlidingWindowAsrManager::reset() {
  std::lock_guard lock(mutex_);
  volatileTranscript_.clear();
  confirmedTranscript_.clear();
  processedChunks_ = 0;
  startTime_ = std::chrono::system_clock::now();
  sampleBuffer_.clear();
  // These two go back together with the emptied sample buffer, because window positions are turned
  // into buffer offsets by subtracting bufferStartIndex_.
  bufferStartIndex_ = 0;
  nextWindowCenterStart_ = 0;
  if (asrManager_) asrManager_->initializeDecoderState(audioSource_);
  segmentIndex_ = 0;
  lastProcessedFrame_ = 0;
  accumulatedTokens_.clear();
  joinTokens_.clear();
  // No window's centre starts at a negative position, so -1 matches none and the next window has
  // nothing to compare its first tokens with.
  joinEdge_ = -1;
  logger_.info(std::string("SlidingWindowAsrManager reset for source: ") + audioSourceName(audioSource_));
}

void SlidingWindowAsrManager::cancel() {
  // Stops a window in progress before waiting for the lock.
  jobStop_.request_stop();
  // Wakes the job if it is waiting for audio; it then sees the stop request and leaves out the
  // final windows.
  inputBuilder_.finish();
  std::lock_guard lock(mutex_);
  std::optional<AsyncStream<Update>::Continuation> current;
  {
    std::lock_guard updatesLock(updatesMutex_);
    current = updateContinuation_;
  }
  // Called after updatesMutex_ is released, since ending the stream runs its termination handler,
  // and forgetUpdates() takes that mutex.
  if (current) current->finish();
  logger_.info("SlidingWindowAsrManager cancelled");
}

void SlidingWindowAsrManager::cleanup() {
  // Comes before the lock because cancel() takes mutex_ itself.
  cancel();
  std::lock_guard lock(mutex_);
  if (asrManager_) {
    asrManager_->cleanup();
    // A buffer the job had already taken may still come through after this; processWindow()
    // returns at once when there is no recognizer.
    asrManager_.reset();
    logger_.info("SlidingWindowAsrManager resources cleaned up");
  }
}

// --- the recognizer job ----------------------------------------------------------

void SlidingWindowAsrManager::runJob(std::stop_token stopToken) {
  logger_.info("Recognition task started, waiting for audio...");
  while (true) {
    // Waits without mutex_, so that the getters, reset() and cancel() can run between buffers. An
    // empty result means that the input was finished.
    std::optional<AudioPcmBuffer> buffer = inputSequence_.next();
    if (!buffer || stopToken.stop_requested()) break;
    std::lock_guard lock(mutex_);
    processBuffer(*buffer, stopToken);
  }
  // A cancelled job ends quietly, without the final windows.
  if (stopToken.stop_requested()) return;
  std::lock_guard lock(mutex_);
  processRemainingAudio(stopToken);
  logger_.info("Recognition task completed");
}

// Brings a buffer to the recognizer's format and passes the samples on. A buffer that cannot be
// converted is left out and the job goes on with the next; stream positions count converted
// samples, so they do not include it.
void SlidingWindowAsrManager::processBuffer(const AudioPcmBuffer& buffer, const std::stop_token& stopToken) {
  std::vector<float> samples;
  try {
    samples = audioConverter_->isTargetFormat(buffer.format())
                  ? AudioConverter::extractSamples(buffer)
                  : audioConverter_->convertBuffer(buffer, audioConverter_->targetFormat());
  } catch (...) {
    // An error during a cancel is taken as part of it and is not reported.
    if (stopToken.stop_requested()) return;
    const auto error = SlidingWindowAsrError::audioBufferProcessingFailed(std::current_exception());
    logger_.error("Audio buffer processing error: " + error.description());
    attemptErrorRecovery(error);
    return;
  }
  processSamples(samples, stopToken);
}

std::int64_t SlidingWindowAsrManager::totalReceived() const {
  // With 16000 samples already discarded and 8000 in the buffer, the stream has received 24000.
  // Callers hold mutex_.
  return bufferStartIndex_ + static_cast<std::int64_t>(sampleBuffer_.size());
}

void SlidingWindowAsrManager::discardBefore(std::int64_t position) {
  if (position <= bufferStartIndex_) return;
  // Cut to what is buffered, so bufferStartIndex_ cannot run ahead of the samples received.
  const std::int64_t count = std::min(position - bufferStartIndex_, static_cast<std::int64_t>(sampleBuffer_.size()));
  sampleBuffer_.erase(sampleBuffer_.begin(), sampleBuffer_.begin() + static_cast<std::ptrdiff_t>(count));
  bufferStartIndex_ += count;
}

// Decodes each window whose centre and right context have arrived; one large buffer can complete
// several. With a 15 s chunk, 10 s of left and 2 s of right context, the first window spans 0 to
// 17 s and owns 0 to 15 s, and the second spans 5 to 32 s and owns 15 to 30 s.
void SlidingWindowAsrManager::processSamples(std::span<const float> samples, const std::stop_token& stopToken) {
  sampleBuffer_.insert(sampleBuffer_.end(), samples.begin(), samples.end());
  const std::int64_t c = config_.chunkSamples();
  const std::int64_t l = config_.leftContextSamples();
  const std::int64_t r = config_.rightContextSamples();
  while (totalReceived() >= nextWindowCenterStart_ + c + r) {
    // Cut at 0, since the first windows have less left context than configured.
    const std::int64_t start = std::max<std::int64_t>(0, nextWindowCenterStart_ - l);
    const std::int64_t end = nextWindowCenterStart_ + c + r;
    // The window's samples are a view into sampleBuffer_, so it must be used up before
    // discardBefore() erases from that buffer or the next call appends to it.
    const Window window{
        std::span<const float>(sampleBuffer_)
            .subspan(static_cast<std::size_t>(start - bufferStartIndex_), static_cast<std::size_t>(end - start)),
        start, nextWindowCenterStart_, nextWindowCenterStart_ + c, false};
    processWindow(window, stopToken);
    nextWindowCenterStart_ += c;
    // Keeps the left context of the next window. This is also what makes start - bufferStartIndex_
    // non-negative on the next round.
    discardBefore(std::max<std::int64_t>(0, nextWindowCenterStart_ - l));
  }
}

// Decodes what processSamples() was still holding back for want of right context, in windows that
// end with their centre. With the same 15, 10 and 2 s and 46.5 s received, the centres left are 30
// to 45 s and then 45 to 46.5 s, and the second is the last.
void SlidingWindowAsrManager::processRemainingAudio(const std::stop_token& stopToken) {
  const std::int64_t end = totalReceived();
  const std::int64_t c = config_.chunkSamples();
  const std::int64_t l = config_.leftContextSamples();
  while (nextWindowCenterStart_ < end) {
    const std::int64_t step = std::min(end - nextWindowCenterStart_, c);
    const std::int64_t start = std::max<std::int64_t>(0, nextWindowCenterStart_ - l);
    const bool isLast = nextWindowCenterStart_ + step >= end;
    // The last window has no neighbour to take over, so its owned end is the largest int64, which
    // processWindow() reads as no upper limit.
    const Window window{std::span<const float>(sampleBuffer_)
                            .subspan(static_cast<std::size_t>(start - bufferStartIndex_),
                                     static_cast<std::size_t>(nextWindowCenterStart_ + step - start)),
                        start, nextWindowCenterStart_,
                        isLast ? std::numeric_limits<std::int64_t>::max() : nextWindowCenterStart_ + step, isLast};
    processWindow(window, stopToken);
    nextWindowCenterStart_ += step;
    discardBefore(std::max<std::int64_t>(0, nextWindowCenterStart_ - l));
  }
}

// Decodes one window, keeps the tokens that belong to its centre and adds them to the transcript.
// A window without tokens still counts as a chunk and sends an update with its empty text.
void SlidingWindowAsrManager::processWindow(const Window& window, const std::stop_token& stopToken) {
  const auto began = std::chrono::steady_clock::now();
  // An own reference keeps this recognizer alive to the end of the call, even if error recovery
  // puts another in its place.
  const std::shared_ptr<AsrManager> asr = asrManager_;
  if (!asr) return;
  Decoded decoded;
  try {
    decoded = decodeWindow(*asr, window, stopToken);
    recognitionSeconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  } catch (const CancellationError&) {
    // A cancelled window leaves no trace in the transcripts, and no recovery is tried.
    return;
  } catch (...) {
    if (stopToken.stop_requested()) return;
    const auto error = SlidingWindowAsrError::modelProcessingFailed(std::current_exception());
    logger_.error("Model processing error: " + error.description());
    attemptErrorRecovery(error);
    return;
  }

  // Only the tokens of the centre chunk are new: the contexts are decoded
  // again by the neighbouring windows, whose centres they are. Near the
  // centre's edges the windows meet as described at takenBefore.
  std::vector<JoinToken> before;
  // The remembered tokens count only if the window that left them ended where this one starts.
  // After a failed window joinEdge_ still names the earlier edge, so its old tokens are not
  // compared with a stretch they do not touch.
  if (joinEdge_ == window.ownedStart) before = std::move(joinTokens_);
  joinTokens_.clear();
  const bool bounded = window.ownedEnd != std::numeric_limits<std::int64_t>::max();
  std::vector<std::int64_t> tokenIds, windowFrames, streamFrames;
  std::vector<float> confidences;
  // Rounded down to whole frames: a window that starts at sample 80000 (frame 62.5) has a shift of
  // 62, so its frame 10 is stream frame 72.
  const std::int64_t shift = window.start / kFrameSamples;
  for (std::size_t i = 0; i < decoded.tokenIds.size(); ++i) {
    const std::int64_t id = decoded.tokenIds[i];
    const std::int64_t position = window.start + decoded.frames[i] * kFrameSamples;
    // For a centre that starts at 240000, tokens before 234880 are dropped, and those from there
    // up to 250240 are checked against what the window before took.
    if (position < window.ownedStart - kJoinReach) continue;
    if (bounded && position >= window.ownedEnd + kJoinReach) continue;
    if (position < window.ownedStart + 2 * kJoinReach && takenBefore(before, id, position)) continue;
    // The other side of that edge: a centre ending at 240000 takes tokens below 245120 and
    // remembers those from 229760 on. That is as far as a token the next window checks can reach
    // back and still match.
    if (bounded && position >= window.ownedEnd - 2 * kJoinReach) {
      joinTokens_.push_back({id, position});
    }
    tokenIds.push_back(id);
    // Two frame counts are kept: from the window's start, to match window.samples in rescoring,
    // and from the stream's start, for the timings in the update.
    windowFrames.push_back(decoded.frames[i]);
    streamFrames.push_back(decoded.frames[i] + shift);
    confidences.push_back(decoded.confidences[i]);
  }
  // Set even when no token was remembered, so that the edge always goes with the contents of
  // joinTokens_.
  joinEdge_ = window.ownedEnd;

  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::string text = asr->convertTokensToText(tokenIds);
  std::vector<TokenTiming> timings = asr->createTokenTimings(tokenIds, streamFrames, confidences, {});
  const float confidence = asr->calculateConfidence(static_cast<std::int64_t>(tokenIds.size()),
                                                    unicode::trimWhiteSpace(text).empty(), confidences);

  accumulatedTokens_.insert(accumulatedTokens_.end(), tokenIds.begin(), tokenIds.end());
  if (!streamFrames.empty()) {
    lastProcessedFrame_ = std::max(lastProcessedFrame_, *std::max_element(streamFrames.begin(), streamFrames.end()));
  }
  ++segmentIndex_;
  ++processedChunks_;
  logger_.debug("Chunk {}: '{}', time: {:.3f}s)", processedChunks_, unilog::Private{text}, seconds);

  // Counts everything received so far, including the right context and samples that wait for later
  // windows, and not just this window's length.
  const double received = static_cast<double>(totalReceived()) / kSampleRate;
  const bool isConfirmed =
      config_.confirmationThreshold <= static_cast<double>(confidence) && config_.minContextForConfirmation <= received;
  if (isConfirmed && customVocabulary_ && vocabularyRescorer_) {
    // Rescoring looks the words up in window.samples, so it needs times from the window's start.
    // It changes the text alone; the token ids and timings in the update stay as decoded.
    const std::vector<TokenTiming> windowTimings = asr->createTokenTimings(tokenIds, windowFrames, confidences, {});
    if (auto rescored = applyVocabularyRescoring(text, windowTimings, window.samples)) text = rescored->text;
  }
  // Runs before emit(), so the transcripts already include the text when the update goes out.
  updateTranscriptState(text, confidence, isConfirmed);
  emit(
      Update{text, isConfirmed, confidence, std::chrono::system_clock::now(), std::move(tokenIds), std::move(timings)});
}

SlidingWindowAsrManager::Decoded SlidingWindowAsrManager::decodeWindow(AsrManager& asr, const Window& window,
                                                                       const std::stop_token& stopToken) {
  // A window longer than the model's input (the default preset's 17 s and
  // 27 s windows) is decoded as model-sized pieces on its frame grid, each
  // resuming the decoder state where the one before left it; a piece takes
  // over at the frame where its decoding resumes, and the two meet as
  // described at takenBefore.
  //
  // The recognizer is handed no earlier tokens: it would drop the first
  // tokens of a piece that repeat the end of the transcript, which here are
  // words said again, not words heard twice.
  const auto length = static_cast<std::int64_t>(window.samples.size());
  // A 27 s window has 432000 samples: the first piece is 0 to 240000, the second 197120 to 432000.
  // A window of 240000 samples or fewer is a single piece. The order of the pieces matters because
  // each continues the decoder state of the one before.
  Decoded decoded;
  std::vector<JoinToken> previousPiece;
  for (std::int64_t begin = 0;; begin += kPieceStepSamples) {
    const std::int64_t end = std::min(begin + kModelWindowSamples, length);
    // While this is false, more than a full model window remains from `begin`, so the next piece,
    // which starts 197120 samples on, is not empty.
    const bool lastPiece = end >= length;
    const AsrManager::StreamingChunkResult result = asr.transcribeStreamingChunk(
        window.samples.subspan(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)), audioSource_,
        {}, window.isLast && lastPiece, stopToken);
    // Sample positions from the window's start: where this piece takes over, and where the next one will.
    const std::int64_t edge = begin + kResumeFrames * kFrameSamples;
    // Equals the next piece's `edge`, so both pieces cut at the same place. For the first piece it
    // is 32000 + 197120 = 229120.
    const std::int64_t nextEdge = edge + kPieceStepSamples;
    std::vector<JoinToken> before = std::move(previousPiece);
    previousPiece.clear();
    // The three lists are read by one index, so the shortest sets the limit.
    const std::size_t count = std::min({result.tokenIds.size(), result.timestamps.size(), result.confidences.size()});
    for (std::size_t i = 0; i < count; ++i) {
      const std::int64_t id = result.tokenIds[i];
      const std::int64_t position = begin + result.timestamps[i] * kFrameSamples;
      // The first piece has none before it and keeps its tokens from the window's start.
      if (begin > 0) {
        if (position < edge - kJoinReach) continue;
        if (position < edge + 2 * kJoinReach && takenBefore(before, id, position)) continue;
      }
      if (!lastPiece) {
        // With the edge at 229120, tokens from 234240 on are left to the next piece, and those
        // from 218880 up to there are remembered for its comparison.
        if (position >= nextEdge + kJoinReach) continue;
        if (position >= nextEdge - 2 * kJoinReach) previousPiece.push_back({id, position});
      }
      decoded.tokenIds.push_back(id);
      // The division is exact, because the pieces start on whole frames.
      decoded.frames.push_back(position / kFrameSamples);
      decoded.confidences.push_back(result.confidences[i]);
    }
    if (lastPiece) break;
  }
  return decoded;
}

// Each call moves the old volatile text to the confirmed text, whether or not the new window is
// confirmed; isConfirmed affects just the log here. After windows "a", "b" and "c" the confirmed
// text is "a b" and the volatile text "c".
void SlidingWindowAsrManager::updateTranscriptState(const std::string& text, float confidence, bool isConfirmed) {
  const double received = static_cast<double>(totalReceived()) / kSampleRate;
  // Whatever the window, the text it replaces is kept.
  if (!volatileTranscript_.empty()) confirmedTranscript_ = joinNonEmpty(confirmedTranscript_, volatileTranscript_);
  volatileTranscript_ = text;
  if (isConfirmed) {
    logger_.debug("CONFIRMED ({}, {:.1f}s context): promoted to confirmed; new volatile '{}'",
                  detail::shortestText(confidence), received, unilog::Private{text});
  } else {
    const std::string reason = received >= config_.minContextForConfirmation
                                   ? std::string("low confidence")
                                   : fmt::format("insufficient context ({:.1f}s)", received);
    logger_.debug(
        fmt::format("VOLATILE ({}): {} - updated volatile '{}'", detail::shortestText(confidence), reason, text));
  }
}

// --- recovery ----------------------------------------------------------------------

void SlidingWindowAsrManager::attemptErrorRecovery(const SlidingWindowAsrError& error) {
  logger_.warning("Attempting error recovery for: " + error.debugDescription());
  using Kind = SlidingWindowAsrError::Kind;
  // The audio errors need no more than a log entry, since processBuffer() has already left the
  // buffer out. There is no default label, so a kind without a case would go on to the recovery
  // after the switch.
  switch (error.kind()) {
    case Kind::streamAlreadyExists: logger_.error("Stream already exists - cannot recover automatically"); return;
    case Kind::audioBufferProcessingFailed: logger_.info("Recovering from audio buffer error"); return;
    case Kind::audioConversionFailed: logger_.info("Recovering from audio conversion error"); return;
    case Kind::modelProcessingFailed:
      logger_.info("Recovering from model processing error - resetting decoder state");
      recoverAsrManager();
      return;
    case Kind::invalidConfiguration: logger_.error("Configuration error cannot be recovered automatically"); return;
    case Kind::modelsNotLoaded: logger_.error("Models not loaded - cannot recover automatically"); return;
    case Kind::bufferOverflow: logger_.info("Buffer overflow handled automatically"); return;
  }
  recoverAsrManager();
}

// Tries the cheap step first and rebuilds the recognizer only if the decoder state cannot be
// reset. It does not throw for either failure, so the job can go on to the next window.
void SlidingWindowAsrManager::recoverAsrManager() {
  if (!asrManager_) return;
  try {
    asrManager_->initializeDecoderState(audioSource_);
    logger_.info("Successfully reset decoder state during error recovery");
    return;
  } catch (...) {
    logger_.error("Failed to reset decoder state during recovery: " + errorDescription(std::current_exception()));
  }
  try {
    const std::filesystem::path folder = AsrModels::download(std::nullopt, false, AsrModelVersion::v3);
    const AsrModels models = AsrModels::load(folder, std::nullopt, AsrModelVersion::v3);
    auto rebuilt = std::make_shared<AsrManager>(ASRConfig::defaultConfig());
    rebuilt->initialize(models);
    // Replaced once the new recognizer is fully initialized; if an earlier step throws, the old
    // one stays in place.
    asrManager_ = std::move(rebuilt);
    logger_.info("Successfully reinitialized ASR manager during error recovery");
  } catch (...) {
    logger_.error("Failed to reinitialize ASR manager during recovery: " + errorDescription(std::current_exception()));
  }
}

// --- vocabulary boosting -------------------------------------------------------------

void SlidingWindowAsrManager::configureVocabularyBoosting(CustomVocabularyContext vocabulary, CtcModels ctcModels,
                                                          std::optional<VocabularyRescorer::Config> config) {
  std::lock_guard lock(mutex_);
  const auto termCount = static_cast<std::int64_t>(vocabulary.terms().size());
  // A copy, because `vocabulary` itself is moved into the rescorer further down.
  customVocabulary_ = vocabulary;
  // The blank id comes right after the vocabulary's own ids: 1000 entries take 0 to 999 and blank
  // is 1000. It and the variant are read here because ctcModels is moved away next.
  const auto blankId = static_cast<std::int64_t>(ctcModels.vocabulary.size());
  const CtcModelVariant variant = ctcModels.variant;
  ctcSpotter_.emplace(std::move(ctcModels), blankId);
  vocabSizeConfig_ = ContextBiasingConstants::vocabSizeConfig(termCount);
  CtcTokenizer tokenizer = CtcTokenizer::load(CtcModels::defaultCacheDirectory(variant));
  // Set last, after the spotter it is built from. If loading the tokenizer throws on a first call,
  // the rescorer is still unset and boosting counts as not configured.
  vocabularyRescorer_.emplace(*ctcSpotter_, std::move(vocabulary), std::move(tokenizer), false, false, std::nullopt, 3,
                              config.value_or(VocabularyRescorer::Config{}));
  logger_.info("Vocabulary boosting configured with " + std::to_string(termCount) + " terms (isLargeVocab: " +
               (termCount > ContextBiasingConstants::smallVocabularyTermLimit ? "true" : "false") + ")");
}

bool SlidingWindowAsrManager::isVocabularyBoostingConfigured() const {
  std::lock_guard lock(mutex_);
  return customVocabulary_ && vocabularyRescorer_;
}

std::optional<ContextBiasingConstants::VocabSizeConfig> SlidingWindowAsrManager::vocabSizeConfig() const {
  std::lock_guard lock(mutex_);
  return vocabSizeConfig_;
}

float SlidingWindowAsrManager::rescoreCbw() const {
  std::lock_guard lock(mutex_);
  return cbwLocked();
}

float SlidingWindowAsrManager::rescoreMinSimilarity() const {
  std::lock_guard lock(mutex_);
  return minSimilarityLocked();
}

// The Locked forms are for callers that already hold mutex_, such as applyVocabularyRescoring();
// rescoreCbw() and rescoreMinSimilarity() take the lock themselves. The default applies until a
// vocabulary is configured.
float SlidingWindowAsrManager::cbwLocked() const {
  return vocabSizeConfig_ ? vocabSizeConfig_->cbw : ContextBiasingConstants::defaultCbw;
}

float SlidingWindowAsrManager::minSimilarityLocked() const {
  const float sizeClass =
      vocabSizeConfig_ ? vocabSizeConfig_->minSimilarity : ContextBiasingConstants::defaultRescoreMinSimilarity;
  // The stricter of the two limits wins: with 0.6 from the vocabulary and 0.5 from its size class,
  // 0.6 is used.
  return customVocabulary_ ? std::max(customVocabulary_->minSimilarity(), sizeClass) : sizeClass;
}

// Gives the rescored text, or nothing when the caller should keep its own: boosting not set up, no
// timings, keyword spotting failed, no log probabilities, or no word changed. The timings must
// count from the first of `samples`, because both are compared with the same spotting result.
std::optional<VocabularyRescorer::RescoreOutput> SlidingWindowAsrManager::applyVocabularyRescoring(
    const std::string& text, const std::vector<TokenTiming>& timings, std::span<const float> samples) {
  if (!ctcSpotter_ || !vocabularyRescorer_ || !customVocabulary_ || timings.empty()) return std::nullopt;
  CtcKeywordSpotter::SpotKeywordsResult spotted;
  try {
    // A failure here costs the window its replacements, not its text.
    spotted = ctcSpotter_->spotKeywords(samples, *customVocabulary_, std::nullopt);
  } catch (...) {
    logger_.warning("Vocabulary rescoring failed: " + errorDescription(std::current_exception()));
    return std::nullopt;
  }
  if (spotted.logProbs.empty()) {
    logger_.debug("Vocabulary rescoring skipped: no log probs from CTC");
    return std::nullopt;
  }
  const float cbw = cbwLocked();
  const float minSimilarity = minSimilarityLocked();
  const double margin = ContextBiasingConstants::rescoreTimeMarginSeconds;
  // Both ways take the same inputs and limits; the rescorer's own setting decides whether it goes
  // word by word or term by term.
  VocabularyRescorer::RescoreOutput output =
      vocabularyRescorer_->useBKTree()
          ? vocabularyRescorer_->rescoreWordCentric(text, timings, spotted.logProbs, spotted.frameDuration, cbw, margin,
                                                    minSimilarity)
          : vocabularyRescorer_->rescoreTermCentric(text, timings, spotted.logProbs, spotted.frameDuration, cbw, margin,
                                                    minSimilarity);
  if (!output.wasModified) return std::nullopt;
  logger_.info("Vocabulary rescoring applied " + std::to_string(output.replacements.size()) +
               " replacement(s) in streaming chunk");
  for (const auto& replacement : output.replacements) {
    // The list can also hold candidates that were turned down; these are not logged.
    if (!replacement.shouldReplace) continue;
    logger_.debug("  '{}' \u2192 '{}'", unilog::Private{replacement.originalWord},
                  unilog::Private{replacement.replacementWord.value_or("")});
  }
  return output;
}

}  // namespace vocalith
