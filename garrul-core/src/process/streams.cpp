/*
 * Moves bytes between the host and the child's three standard streams. The two readers share
 * read_some() and LineSplitter: each read fills the splitter, complete lines are taken out, and
 * the unfinished tail waits for the next read. Output lines go into a channel, where a failure is
 * sent as the last item; error lines go only to the log. Writers go through write_fully(), which
 * suspends while the pipe is full, and ClaudeStdin adds a lock so that whole messages stay in one
 * piece. Each reader closes its pipe when it ends.
 */
#include "process/streams.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "log/logging.hpp"
#include "support/utf8.hpp"

namespace garrul::core::process {

namespace {

constexpr std::size_t kReadBuffer = 8192;

// Splits what the reader gets into lines; keeps the unfinished tail.
class LineSplitter {
 public:
  void append(const char* data, std::size_t n) { buf_.append(data, n); }
  // The next complete line without "\n" or "\r\n".
  std::optional<std::string> next() {
    // Never rescan what was already searched: a long line arrives in many reads.
    const auto pos = buf_.find('\n', std::max(start_, scanned_));
    if (pos == std::string::npos) {
      // Must come before scanned_ is set, because erasing shifts the positions. With "ab\ncd",
      // once "ab" is taken the buffer shrinks to "cd" and scanned_ becomes 2; when "e\n" arrives,
      // the search starts at 2 and the line is "cde".
      compact();
      scanned_ = buf_.size();
      return std::nullopt;
    }
    std::size_t end = pos;
    // The first test keeps an empty line from looking at the byte before its start, which at
    // position 0 would be outside the buffer. One '\r' at most is dropped.
    if (end > start_ && buf_[end - 1] == '\r') --end;
    std::string line = buf_.substr(start_, end - start_);
    start_ = pos + 1;
    return line;
  }
  std::size_t pending() const { return buf_.size() - start_; }
  // Hands out the tail that no line feed ended and empties the splitter, which can then be used
  // again. Nothing is returned when no bytes are left.
  std::optional<std::string> rest() {
    if (pending() == 0) return std::nullopt;
    std::string line = buf_.substr(start_);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    buf_.clear();
    start_ = 0;
    scanned_ = 0;
    return line;
  }

 private:
  // Called only when no complete line is left, so many short lines from one read cost one erase
  // and not one each.
  void compact() {
    if (start_ > 0) {
      buf_.erase(0, start_);
      start_ = 0;
    }
  }
  std::string buf_;
  // Where the first line not yet handed out begins; bytes before it are dead until compact()
  // removes them.
  std::size_t start_ = 0;
  std::size_t scanned_ = 0;  // buf_ before this holds no line feed past start_
};

enum class ReadStep { Data, Eof, Stopped, Error };

// One read: data into the splitter, or the end, or an error text.
rt::Task<ReadStep> read_some(const std::shared_ptr<detail::Pipe>& pipe, LineSplitter& lines, std::string& error) {
  char buf[kReadBuffer];
  for (;;) {
    // Reads first and waits only when the pipe is empty, so data that is already there costs no
    // trip through the reactor.
    const ssize_t n = ::read(pipe->fd, buf, sizeof buf);
    if (n > 0) {
      lines.append(buf, static_cast<std::size_t>(n));
      co_return ReadStep::Data;
    }
    if (n == 0) co_return ReadStep::Eof;
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      // Looked at only once a read finds nothing, so a stopped pipe is emptied before the reader
      // ends.
      if (pipe->stopped) co_return ReadStep::Stopped;
      const std::error_code ec = co_await pipe->wait(asio::posix::descriptor_base::wait_read);
      // Stopped: take what is already there, then end.
      if (ec && !pipe->stopped) {
        error = ec.message();
        co_return ReadStep::Error;
      }
      continue;
    }
    error = os_error_text(err);
    co_return ReadStep::Error;
  }
}

enum class Deliver { Sent, DownstreamGone, NotUtf8 };

// Moves the text out of `line`, which the caller must not use afterwards, except on NotUtf8, where
// it is untouched. The line is counted before it is sent, so one that the receiver no longer takes
// is still in the count.
rt::Task<Deliver> deliver_line(rt::Sender<LineItem>& tx, std::string& line, std::size_t& count,
                               std::optional<std::uint32_t> pid) {
  if (!support::utf8::valid(line)) co_return Deliver::NotUtf8;
  ++count;
  log::debug(kStdout, "pid={} #{} {}", pid_form(pid), count, log::Private{line});
  LineItem item{RawJsonLine{std::move(line)}};
  const bool sent = co_await tx.send(std::move(item));
  co_return sent ? Deliver::Sent : Deliver::DownstreamGone;
}

rt::Task<void> send_read_error(rt::Sender<LineItem>& tx, std::string detail, std::size_t count,
                               std::optional<std::uint32_t> pid) {
  log::error(kStdout, "pid={} read error after {} lines: {}", pid_form(pid), count, detail);
  LineItem item{ProcessError{ProcessError::Kind::Read, std::move(detail)}};
  // The result does not matter: the reader ends after an error whether or not anyone received it.
  co_await tx.send(std::move(item));
}

}  // namespace

// Returns nothing on success and an error text otherwise; part of the data may have gone out by
// then. `data` is only a view, so the caller has to keep the bytes alive across the suspensions.
rt::Task<std::optional<std::string>> write_fully(std::shared_ptr<detail::Pipe> pipe, std::string_view data) {
  std::size_t off = 0;
  while (off < data.size()) {
    if (pipe->stopped) co_return os_error_text(EPIPE);
    const ssize_t n = write_no_sigpipe(pipe->fd, data.data() + off, data.size() - off);
    if (n > 0) {
      // A pipe may take only part: of 70000 bytes with room for 65536, the first write moves off
      // to 65536, the next reports EAGAIN, and the last 4464 follow after the wait.
      off += static_cast<std::size_t>(n);
      continue;
    }
    // Bytes were left to write, so a result of 0 means no progress; trying again could loop
    // forever.
    if (n == 0) co_return std::string("failed to write whole buffer");
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      const std::error_code ec = co_await pipe->wait(asio::posix::descriptor_base::wait_write);
      // A wait fails when the pipe is stopped or closed meanwhile, which is reported like a broken
      // pipe.
      if (ec) co_return os_error_text(EPIPE);
      continue;
    }
    co_return os_error_text(err);
  }
  co_return std::nullopt;
}

rt::Task<void> write_stdin_once(std::shared_ptr<detail::Pipe> pipe, std::string input,
                                std::optional<std::uint32_t> pid) {
  if (!input.empty()) {
    log::debug(kProcess, "stdin write[oneshot] pid={} bytes={} preview={}", pid_form(pid), input.size(),
               log::Private{log::preview(input, kPreviewChars)});
    auto err = co_await write_fully(pipe, input);
    // Nobody awaits this task, so the log is the only place where a failure shows.
    if (err) log::error(kProcess, "stdin write failed: {}", *err);
  }
  // Also reached for empty input and after a failed write: the child needs the end of its input in
  // each case.
  pipe->close();
}

// Ends on end of file, stop, read error, invalid UTF-8, an overlong line or a receiver that has
// gone. Every way out leaves the loop by break and so reaches the close at the bottom; `tx` goes
// away with the coroutine.
rt::Task<void> read_stdout_lines(std::shared_ptr<detail::Pipe> pipe, rt::Sender<LineItem> tx,
                                 std::optional<std::uint32_t> pid) {
  static const std::string kNotUtf8 = "stream did not contain valid UTF-8";
  LineSplitter splitter;
  std::size_t count = 0;
  for (;;) {
    std::string error;
    const ReadStep step = co_await read_some(pipe, splitter, error);
    if (step == ReadStep::Error) {
      // An unfinished line still in the splitter is dropped here, not delivered as if it were
      // whole.
      co_await send_read_error(tx, error, count, pid);
      break;
    }
    bool stop = false;
    while (auto line = splitter.next()) {
      const Deliver d = co_await deliver_line(tx, *line, count, pid);
      if (d == Deliver::DownstreamGone) {
        log::debug(kStdout, "pid={} downstream closed after {} lines", pid_form(pid), count);
        stop = true;
        break;
      }
      if (d == Deliver::NotUtf8) {
        co_await send_read_error(tx, kNotUtf8, count, pid);
        stop = true;
        break;
      }
    }
    if (stop) break;
    // Complete lines have been taken out by now, so this measures only the unfinished one and
    // limits what the splitter can pile up.
    if (splitter.pending() > kMaxLineBytes) {
      co_await send_read_error(tx, fmt::format("line longer than {} bytes", kMaxLineBytes), count, pid);
      break;
    }
    if (step == ReadStep::Eof || step == ReadStep::Stopped) {
      // The last line may lack its line feed; it is delivered all the same. If the receiver has
      // gone there is nothing more to do, so only NotUtf8 is handled.
      if (auto last = splitter.rest()) {
        const Deliver d = co_await deliver_line(tx, *last, count, pid);
        if (d == Deliver::NotUtf8) {
          co_await send_read_error(tx, kNotUtf8, count, pid);
          break;
        }
      }
      if (step == ReadStep::Eof) {
        log::info(kStdout, "pid={} EOF after {} lines", pid_form(pid), count);
      } else {
        log::info(kStdout, "pid={} reader stopped after {} lines", pid_form(pid), count);
      }
      break;
    }
  }
  pipe->close();
}

rt::Task<void> drain_stderr(std::shared_ptr<detail::Pipe> pipe, std::optional<std::uint32_t> pid) {
  LineSplitter splitter;
  for (;;) {
    std::string error;
    const ReadStep step = co_await read_some(pipe, splitter, error);
    if (step == ReadStep::Error) {
      log::warn(kStderr, "pid={} read error: {}", pid_form(pid), error);
      break;
    }
    bool bad = false;
    // Reports invalid text through `bad`, since a lambda cannot break out of the loops around it.
    auto emit = [&](const std::string& line) {
      if (!support::utf8::valid(line)) {
        log::warn(kStderr, "pid={} read error: {}", pid_form(pid), "stream did not contain valid UTF-8");
        bad = true;
        return;
      }
      // The agent may echo what it was given.
      log::warn(kStderr, "pid={} {}", pid_form(pid), log::Private{line});
    };
    while (!bad) {
      auto line = splitter.next();
      if (!line) break;
      emit(*line);
    }
    if (bad) break;
    // What arrives later of the same line is logged as a line of its own.
    if (splitter.pending() > kMaxLineBytes) splitter.rest();  // never hold an endless error line
    if (step == ReadStep::Eof || step == ReadStep::Stopped) {
      if (auto last = splitter.rest()) emit(*last);
      // The last line may have set `bad` just now, and then its warning has already been logged.
      if (!bad) log::debug(kStderr, "pid={} closed", pid_form(pid));
      break;
    }
  }
  pipe->close();
}

// --- the standard input shared by its writers ----------------------------------------------------

struct ClaudeStdin::State {
  std::shared_ptr<detail::Pipe> pipe;
  std::optional<std::uint32_t> pid;
  // Held for the whole of write_all(), including its suspensions, so the bytes of two writers
  // cannot mix.
  rt::AsyncMutex lock;
  // Set once, by shutdown() under the lock, and never cleared.
  bool closed = false;
};

ClaudeStdin::ClaudeStdin(std::shared_ptr<detail::Pipe> pipe, std::optional<std::uint32_t> pid)
    : st_(std::make_unique<State>()) {
  st_->pipe = std::move(pipe);
  st_->pid = pid;
}

ClaudeStdin::~ClaudeStdin() {
  // Gives the child its end of input when the last owner goes without having called shutdown().
  if (st_ && st_->pipe && !st_->closed) st_->pipe->close();
}

rt::Task<Result<void, ProcessError>> ClaudeStdin::write_line(std::string line) {
  log::debug(kStdin, "write_line bytes={} preview={}", line.size(), log::Private{log::preview(line, kPreviewChars)});
  // The line feed joins the same buffer, so no other writer can get between a line and its end.
  line.push_back('\n');
  co_return co_await write_all(std::move(line));
}

// Takes the bytes by value: they live in the coroutine's frame, which keeps the view given to
// write_fully() valid. A failed write does not set `closed`, so later calls try the pipe again.
rt::Task<Result<void, ProcessError>> ClaudeStdin::write_all(std::string bytes) {
  auto guard = co_await st_->lock.lock();
  if (st_->closed) co_return fail(ProcessError{ProcessError::Kind::Io, os_error_text(EPIPE)});
  auto err = co_await write_fully(st_->pipe, bytes);
  if (err) co_return fail(ProcessError{ProcessError::Kind::Io, *err});
  co_return Result<void, ProcessError>{};
}

rt::Task<void> ClaudeStdin::shutdown() {
  log::debug(kStdin, "shutdown");
  // Waits for a write in progress, so the pipe is not closed in the middle of a message. A second
  // call finds `closed` set and changes nothing.
  auto guard = co_await st_->lock.lock();
  if (!st_->closed) {
    st_->closed = true;
    st_->pipe->close();
  }
}

}  // namespace garrul::core::process
