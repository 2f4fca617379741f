// The bug reporter's collector: one shared instance holds where reports go
// and how the app identifies itself, and submits reports: the header about
// the app and the machine, this process's recent log, the caller's fields and
// files, in one multipart request.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logcollector/Records.hpp"

namespace logcollector {

// Thread safety: every member may be called from any thread at once. The one
// mutex guards the stored configuration and the two hooks; it is held only
// while they are copied, never while logs are read or the network is used.
class LogCollector : public std::enable_shared_from_this<LogCollector> {
 public:
  using Configuration = logcollector::Configuration;
  using AttachmentData = logcollector::AttachmentData;
  // Runs a task on the main thread (the app's event loop, a manual queue in tests).
  using MainThreadPoster = std::function<void(std::function<void()>)>;
  // Starts a background job; by default on a detached thread of its own.
  using JobLauncher = std::function<void(std::function<void()>)>;

  // The process-wide instance, created on first use; it lives until the process ends.
  static const std::shared_ptr<LogCollector>& shared();
  // A separate instance (tests, tools).
  static std::shared_ptr<LogCollector> make();

  LogCollector(const LogCollector&) = delete;
  LogCollector& operator=(const LogCollector&) = delete;

  // Replaces the configuration; later submissions see it, running ones keep theirs.
  void configure(Configuration configuration);
  // The stored configuration, or the built-in defaults before configure().
  Configuration configuration() const;
  bool isConfigured() const;

  // Where onError is run. The app installs its event loop's poster at
  // start-up. Without one, a failure with an onError is written to standard
  // error and the log instead, as if there were no onError.
  void setMainThreadPoster(MainThreadPoster poster);
  void setJobLauncher(JobLauncher launcher);

  // Gathers the logs and uploads the report on the calling thread; returns the
  // receipt or throws (LogCollectorError, TransportError, ReplyDecodingError).
  // The title is sent as it is.
  SubmissionResult submit(const std::string& title, const std::string& description, bool includeLogs,
                          const std::vector<AttachmentData>& attachments, const Metadata& metadata) const;

  // Returns at once and never fails. A title that is blank after trimming
  // white space and line breaks starts nothing; otherwise a background job,
  // holding this collector weakly, submits the trimmed title with a fresh
  // configuration snapshot. A failure goes to the onError of the
  // configuration at the time of this call, on the main thread; without one,
  // one line goes to standard error and to the process log.
  void submitInBackground(std::string_view title, std::string description, bool includeLogs,
                          std::vector<AttachmentData> attachments, Metadata metadata);

  // Told how a submission ended: no error once the service took the report,
  // else what it failed with. Runs on the background job's thread.
  using OutcomeHandler = std::function<void(std::exception_ptr failure)>;

  // submitInBackground for a caller that waits for the outcome (the form,
  // which stays open until its report is delivered): the outcome goes to
  // `onOutcome` instead of onError. Returns false, and starts nothing, for a
  // title that is blank after trimming white space and line breaks.
  bool submitInBackground(std::string_view title, std::string description, bool includeLogs,
                          std::vector<AttachmentData> attachments, Metadata metadata, OutcomeHandler onOutcome);

  // Tells about a failed background submission that nobody waits for any
  // more: to the configuration's onError on the main thread, else as one
  // line on standard error and in the log.
  void reportFailure(std::exception_ptr failure);

  // The logs payload: the report header, then (with includeLogs) this
  // process's log lines of the last `lookback` seconds within what is left of
  // `maxBytes`. The header is always whole. Never fails.
  static Bytes gatherLogs(std::int64_t maxBytes, bool includeLogs, double lookback);
  // This process's log lines since now minus `lookback`, oldest first, whole
  // lines within `maxBytes`, each private value written as "<private>"; or
  // one "Failed to read OSLogStore: " line.
  static Bytes collectLogs(double lookback, std::int64_t maxBytes);
  static std::string reportHeader();

 private:
  LogCollector() = default;
  Configuration snapshot() const;
  void launch(std::function<void()> job, const std::function<void(std::exception_ptr)>& onLaunchFailure);
  static void reportFailure(const std::shared_ptr<LogCollector>& self,
                            const std::function<void(const std::exception&)>& onError, std::exception_ptr error);

  mutable std::mutex lock_;
  std::optional<Configuration> configuration_;
  MainThreadPoster poster_;
  JobLauncher launcher_;
};

}  // namespace logcollector
