// A PocketTTS session: one voice speaking a sequence of texts as they arrive.
// The voice is prefilled into the key-value cache once, at creation; texts
// pushed with enqueue() are spoken in order by one generation thread, and
// their 80 ms frames come out of one stream, frames(), for the session's life.
//
// Thread safety: enqueue, finish, cancel and frames may be called from any
// thread at any time. The generation thread holds what it needs itself and
// never the session: a session released without finish() or cancel() stops
// its generation, waits for it (at most one model step) and frees everything.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "vocalith/foundation/AppLogger.hpp"
#include "vocalith/foundation/AsyncStream.hpp"
#include "vocalith/tts/pocket/PocketTtsSynthesizer.hpp"

namespace vocalith {

class PocketTtsSession {
 public:
  using AudioFrame = PocketTtsSynthesizer::AudioFrame;
  using FrameStream = PocketTtsSynthesizer::FrameStream;

  ~PocketTtsSession();
  PocketTtsSession(const PocketTtsSession&) = delete;
  PocketTtsSession& operator=(const PocketTtsSession&) = delete;

  // The session's output. It ends normally after finish() once the queued
  // texts are spoken, or after cancel(); with an error when a chunk fails.
  // Giving it up (cancel() on it) cancels the session.
  const FrameStream& frames() const { return frames_; }

  // Queues a text; never waits, never fails. Dropped after finish or cancel.
  void enqueue(std::string text);
  // Closes the queue: what is queued is still spoken, then frames() ends.
  void finish();
  // Stops the generation before its next model step, closes the queue and
  // waits for the generation thread. Returns at once on an ended session.
  void cancel();

  // The package's default subsystem, category "PocketTtsSession".
  static const AppLogger& logger();

 private:
  friend struct PocketTtsSynthesizer;
  struct Generation;

  PocketTtsSession(FrameStream frames, AsyncStream<std::string>::Continuation textContinuation);
  // Hands `generation` to the session's thread.
  void startGeneration(std::shared_ptr<Generation> generation);

  FrameStream frames_;
  AsyncStream<std::string>::Continuation textContinuation_;
  std::mutex joinMutex_;
  std::jthread generationThread_;
};

}  // namespace vocalith
