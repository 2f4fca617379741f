/*
 * Holds the configuration and runs submissions, either in the caller's thread through submit() or
 * as background jobs. A submission takes a snapshot of the configuration, gathers the logs and
 * passes both to BugUploader. Background jobs go through launch(), which uses the installed
 * launcher or a detached thread, and their failures reach onError, an outcome handler, or standard
 * error and the log. lock_ guards the configuration, the poster and the launcher; it is held only
 * to copy or replace them, not while foreign code runs.
 */
#include "logcollector/LogCollector.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "logcollector/BugUploader.hpp"
#include "logcollector/Error.hpp"
#include "logcollector/Text.hpp"
#include "unilog/Log.hpp"

namespace logcollector {
namespace {

// No real service is known yet: an address under the reserved .invalid
// domain never resolves, so an unset endpoint fails plainly.
constexpr const char* kBuiltInEndpoint = "https://bug-reports.murmelo.invalid/";

// Background jobs run below the priority of the app's own work.
constexpr int kBackgroundNice = 5;

void lowerThisThreadsPriority() {
  // Linux applies the nice value to a single thread when given its thread id, so the rest of the
  // process keeps its priority. A nice value of 0 becomes 5.
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  ::setpriority(PRIO_PROCESS, tid, ::getpriority(PRIO_PROCESS, tid) + kBackgroundNice);
}

// Hands the failure to `use` as the exception it is, or as "unknown failure".
void asException(const std::exception_ptr& error, const std::function<void(const std::exception&)>& use) {
  try {
    // error must not be null, as rethrowing a null pointer is undefined.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    use(e);
  } catch (...) {
    use(std::runtime_error("unknown failure"));
  }
}

// The one line a failure leaves when nobody is told about it.
void writeFailureLine(const std::exception& error) {
  // Text and line break go out in one write call, which keeps other threads' output from landing
  // between them.
  const std::string line = "[LogCollector] background submit failed: " + caseFormOf(error);
  const std::string withBreak = line + "\n";
  (void)!::write(STDERR_FILENO, withBreak.data(), withBreak.size());
  unilog::write("LogCollector", "submit", unilog::Level::Error, line);
}

// Nobody joins the thread, and an exception leaving job would end the process, so the jobs below
// catch what submit() throws. A thread that cannot be started throws here, in the caller.
void runDetached(std::function<void()> job) {
  std::thread([job = std::move(job)] {
    lowerThisThreadsPriority();
    job();
  }).detach();
}

}  // namespace

// The environment is read on the first call only; later changes have no effect. An empty variable
// counts as unset.
const std::string& Configuration::defaultEndpoint() {
  static const std::string endpoint = [] {
    const char* configured = std::getenv("MURMELO_BUG_REPORT_ENDPOINT");
    return std::string(configured && *configured ? configured : kBuiltInEndpoint);
  }();
  return endpoint;
}

const std::shared_ptr<LogCollector>& LogCollector::shared() {
  // Never destroyed: background jobs may still hold it while the process exits.
  static const auto* instance = new std::shared_ptr<LogCollector>(make());
  return *instance;
}

// Ownership by a shared_ptr is required: weak_from_this() and shared_from_this() below depend on
// it.
std::shared_ptr<LogCollector> LogCollector::make() { return std::shared_ptr<LogCollector>(new LogCollector()); }

void LogCollector::configure(Configuration configuration) {
  std::lock_guard guard(lock_);
  configuration_ = std::move(configuration);
}

LogCollector::Configuration LogCollector::configuration() const { return snapshot(); }

bool LogCollector::isConfigured() const {
  std::lock_guard guard(lock_);
  return configuration_.has_value();
}

void LogCollector::setMainThreadPoster(MainThreadPoster poster) {
  std::lock_guard guard(lock_);
  poster_ = std::move(poster);
}

void LogCollector::setJobLauncher(JobLauncher launcher) {
  std::lock_guard guard(lock_);
  launcher_ = std::move(launcher);
}

// Returns a copy, so a slow upload neither holds the lock nor sees a later configure(). Before the
// first configure() the default configuration is used.
LogCollector::Configuration LogCollector::snapshot() const {
  std::lock_guard guard(lock_);
  return configuration_ ? *configuration_ : Configuration{};
}

// Blocks for the whole upload and lets its exceptions through.
SubmissionResult LogCollector::submit(const std::string& title, const std::string& description, bool includeLogs,
                                      const std::vector<AttachmentData>& attachments, const Metadata& metadata) const {
  const Configuration config = snapshot();
  const Bytes logs = gatherLogs(config.maxLogBytes, includeLogs, config.logLookback);
  return BugUploader::upload(config, title, description, logs, attachments, metadata);
}

// Calls onError only by way of the poster. If either is absent, the failure line is written
// instead.
void LogCollector::reportFailure(const std::shared_ptr<LogCollector>& self,
                                 const std::function<void(const std::exception&)>& onError, std::exception_ptr error) {
  MainThreadPoster poster;
  if (onError && self) {
    std::lock_guard guard(self->lock_);
    poster = self->poster_;
  }
  if (poster) {
    // Captured by value, since the poster may run this after the present call has returned.
    poster([onError, error] { asException(error, onError); });
    return;
  }
  asException(error, writeFailureLine);
}

void LogCollector::reportFailure(std::exception_ptr failure) {
  if (!failure) return;
  // Uses the onError configured now, unlike a background job, which keeps the one from the time it
  // was submitted.
  reportFailure(shared_from_this(), snapshot().onError, std::move(failure));
}

void LogCollector::launch(std::function<void()> job, const std::function<void(std::exception_ptr)>& onLaunchFailure) {
  JobLauncher launcher;
  {
    std::lock_guard guard(lock_);
    // Copied so that the lock is free when it runs: a launcher that executes the job at once would
    // otherwise meet lock_ again in snapshot().
    launcher = launcher_;
  }
  try {
    if (launcher) {
      launcher(std::move(job));
    } else {
      runDetached(std::move(job));
    }
  } catch (...) {
    // No thread could be started: the report is lost, but not silently.
    onLaunchFailure(std::current_exception());
  }
}

// A title that is blank after trimming drops the report without any notice.
void LogCollector::submitInBackground(std::string_view title, std::string description, bool includeLogs,
                                      std::vector<AttachmentData> attachments, Metadata metadata) {
  std::string trimmed = trimWhitespaceAndNewlines(title);
  if (trimmed.empty()) return;
  std::function<void(const std::exception&)> onError;
  {
    std::lock_guard guard(lock_);
    if (configuration_) onError = configuration_->onError;
  }
  // The weak pointer keeps a waiting job from prolonging the collector's life; if the collector is
  // gone, the job ends silently. Only onError is fixed at this point; the remaining configuration
  // is read when the job runs.
  auto job = [weak = weak_from_this(), title = std::move(trimmed), description = std::move(description), includeLogs,
              attachments = std::move(attachments), metadata = std::move(metadata), onError]() mutable {
    const std::shared_ptr<LogCollector> self = weak.lock();
    if (!self) return;
    try {
      self->submit(title, description, includeLogs, attachments, metadata);
    } catch (...) {
      reportFailure(self, onError, std::current_exception());
    }
  };
  launch(std::move(job), [&](std::exception_ptr error) { reportFailure(shared_from_this(), onError, error); });
}

// Returns false for a blank title, in which case onOutcome is not called. The handler receives a
// null pointer on success and runs on the job's thread, or on the caller's if the launch fails.
bool LogCollector::submitInBackground(std::string_view title, std::string description, bool includeLogs,
                                      std::vector<AttachmentData> attachments, Metadata metadata,
                                      OutcomeHandler onOutcome) {
  std::string trimmed = trimWhitespaceAndNewlines(title);
  if (trimmed.empty()) return false;
  auto job = [weak = weak_from_this(), title = std::move(trimmed), description = std::move(description), includeLogs,
              attachments = std::move(attachments), metadata = std::move(metadata), onOutcome]() mutable {
    const std::shared_ptr<LogCollector> self = weak.lock();
    if (!self) {
      onOutcome(std::make_exception_ptr(std::runtime_error("the bug reporter is gone")));
      return;
    }
    std::exception_ptr failure;
    try {
      self->submit(title, description, includeLogs, attachments, metadata);
    } catch (...) {
      failure = std::current_exception();
    }
    // Stands outside the try so that an exception from the handler is not taken for a failed
    // submission.
    onOutcome(failure);
  };
  // The job holds its own copy of onOutcome, as this one is still needed when the launch fails.
  launch(std::move(job), onOutcome);
  return true;
}

}  // namespace logcollector
