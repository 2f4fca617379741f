#include "murmelo/platform/paste/ClipboardKeeper.hpp"

// Qt before Xlib: Xlib's macros break Qt's headers.
#include <QClipboard>
#include <QEventLoop>
#include <QGuiApplication>
#include <QMimeData>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <string_view>
#include <thread>
#include <utility>

#include "paste/SelectionReader.hpp"
#include "paste/TextTargets.hpp"
#include "support/whole_file.hpp"
#include "unilog/Log.hpp"

namespace murmelo::platform {

namespace {

const unilog::Logger& logger() {
  static const unilog::Logger log("com.kelvra.murmelo", "ax");
  return log;
}

using Clock = std::chrono::steady_clock;

// Lets a target that asks every new owner what it holds take the answer in
// before the keys arrive.
constexpr std::chrono::milliseconds kServeSettle{50};
constexpr std::chrono::milliseconds kReadPoll{20};
// The keys wait until no manager has copied the words for this long, at
// most the second: what the target reads is then the server's.
constexpr std::chrono::milliseconds kManagerQuiet{150};
constexpr std::chrono::milliseconds kManagerSettle{1000};
// A manager that copies the words again each time they are taken back is left with them after this many.
constexpr int kMaxTakeBacks = 3;

constexpr QClipboard::Mode kModes[] = {QClipboard::Clipboard, QClipboard::Selection};
constexpr const char* kSelectionNames[] = {"CLIPBOARD", "PRIMARY"};
constexpr const char* kSelectionWords[] = {"clipboard", "primary selection"};
constexpr int kClipboard = 0;
constexpr int kPrimary = 1;

// Qt's own image format is a view of the image targets, which are kept as they are.
constexpr std::string_view kQtImage = "application/x-qt-image";

// The marks history keepers honour for contents not to keep (each reads only
// its own): the words are there only for the paste, and the person's own
// contents come back right after it.
constexpr std::pair<const char*, const char*> kNotForHistory[] = {
    {"x-kde-passwordManagerHint", "secret"},
    {"application/x-copyq-hidden", "1"},
};

SharedFormats shared(SelectionFormats formats) {
  if (formats.empty()) return nullptr;
  return std::make_shared<const SelectionFormats>(std::move(formats));
}

// What this process's Qt holds, as it has it: its text, and every other format under its name.
SharedFormats qtFormats(QClipboard::Mode mode) {
  SelectionFormats formats;
  if (const QMimeData* data = QGuiApplication::clipboard()->mimeData(mode)) {
    if (data->hasText()) formats.text = data->text().toStdString();
    for (const QString& format : data->formats()) {
      const std::string name = format.toStdString();
      if (name == kQtImage || isTextTarget(name)) continue;
      const QByteArray bytes = data->data(format);
      formats.others.emplace_back(name, std::string(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    }
  }
  return shared(std::move(formats));
}

// Another owner's formats: its text (TextTargets: the one list of text
// targets, decoded as the selection owner writes them), every other target
// with its name and bytes.
SharedFormats ownerFormats(const SelectionContents& contents) {
  SelectionFormats formats;
  formats.text = contents.text;
  for (const auto& [name, bytes] : contents.targets) {
    if (name == kQtImage || isTextTarget(name)) continue;
    formats.others.emplace_back(name, bytes);
  }
  return shared(std::move(formats));
}

std::size_t formatCount(const SharedFormats& formats) {
  if (!formats) return 0;
  return formats->others.size() + (formats->text ? 1 : 0);
}

}  // namespace

struct ClipboardKeeper::Side {
  enum class Holds { nothing, words, person };
  // What the server holds there, as far as this keeper has asked it.
  Holds holds = Holds::nothing;
  SharedFormats formats;
  // Claims asked for and not answered yet: an owner change reported
  // meanwhile is over by then.
  int setting = 0;
  // Counts owner changes: a read of an owner that has changed since is stale.
  std::uint64_t change = 0;
  // During a paste, another owner took the selection over: being read,
  // offering the words (a manager's copy), or something else (the person's);
  // or its owner went and nobody holds it.
  enum class Taken { no, checking, mirrored, copied, vacant };
  // The person's contents go back there.
  bool restorable() const { return holds == Holds::words || taken == Taken::mirrored || taken == Taken::vacant; }
  Taken taken = Taken::no;
  // The window that holds it as last reported (0: nobody), for a claim made
  // only while it still does; and how often a manager's copy of the words
  // was taken back during this paste.
  std::uint32_t owner = 0;
  int takenBack = 0;
  // After a restore: what was put back, and whether a manager's copy over it was undone.
  SharedFormats restored;
  bool restoredHere = false;
  bool putBackAgain = false;
  // For the app's end: when the server took it, and whether another client read it since.
  Clock::time_point setAt;
  bool readSinceSet = true;
};

// Who took a selection over, and what it offers as text.
struct ClipboardKeeper::NewOwner {
  std::optional<std::string> text;
  WindowMaker maker;
  bool target = false;            // the paste target's process
  bool clipboardManager = false;  // the owner of CLIPBOARD_MANAGER's
  Clock::time_point seen;         // when the change was reported
};

// A thread reading what other clients hold.
struct ClipboardKeeper::Worker {
  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};
  std::thread thread;
  ~Worker() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
};

ClipboardKeeper::ClipboardKeeper(MainQueue& mainQueue, std::size_t ownerBytes)
    : mainQueue_(mainQueue), ownerBytes_(ownerBytes), self_(std::make_shared<ClipboardKeeper*>(this)) {
  for (auto& side : sides_) side = std::make_unique<Side>();
}

ClipboardKeeper::~ClipboardKeeper() {
  if (timer_) mainQueue_.cancel(*timer_);
  workers_.clear();
  server_.reset();
}

bool ClipboardKeeper::ensureServer() {
  if (server_) return true;
  if (serverFailed_) return false;
  std::weak_ptr<ClipboardKeeper*> weak = self_;
  server_ = SelectionServer::start(
      mainQueue_, SelectionServer::Listener{[weak](const SelectionTransfer& transfer) {
                                              if (auto self = weak.lock()) (*self)->transferred(transfer);
                                            },
                                            [weak](Selection selection, std::uint32_t owner, bool wasOurs) {
                                              if (auto self = weak.lock())
                                                (*self)->ownerChanged(static_cast<int>(selection), owner, wasOurs);
                                            },
                                            [weak](const SelectionTransfer& transfer) {
                                              if (auto self = weak.lock()) (*self)->listed(transfer);
                                            }});
  if (!server_) {
    serverFailed_ = true;
    logger().error("no connection to the display for the clipboard; the text goes to a note");
  }
  return server_ != nullptr;
}

bool ClipboardKeeper::restorePending() const {
  return pending_.has_value() || current_ || awaitingRead_ || placing_ > 0 || restoring_ > 0 || !queue_.empty();
}

void ClipboardKeeper::paste(const std::string& text, std::function<bool()> press, std::optional<std::uint32_t> reader,
                            std::function<void()> unread, PasteRead rule) {
  // With "a paste is over", tells a reader of the log when the keys are
  // pressed and the clipboard is the person's again.
  logger().info("a paste begins");
  queue_.push_back(Paste{text, std::move(press), reader, std::move(unread), rule});
  if (!current_ && !awaitingRead_ && placing_ == 0 && restoring_ == 0) startNext();
}

bool ClipboardKeeper::runLoopUntil(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  if (done()) return true;
  QEventLoop loop;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (done()) loop.quit();
  });
  poll.start(kReadPoll);
  QTimer::singleShot(bound, &loop, &QEventLoop::quit);
  loop.exec();
  return done();
}

bool ClipboardKeeper::finishPastes() {
  // Each paste within its bounds: two owners read (the two selections may
  // be two windows'), the words served, the read waited for, the quiet
  // time after it, and the new owners' text read.
  const auto eachPaste = 3 * kClipboardOwnerBudget + kServeSettle + kClipboardReadWait + kClipboardQuietCap;
  return finishPastes(Clock::now() + eachPaste * static_cast<int>(queue_.size() + 1));
}

bool ClipboardKeeper::finishPastes(Clock::time_point until) {
  if (!restorePending()) return true;
  logger().notice("the paste under way ends before the app");
  const auto left = [&] {
    return std::max(std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()), std::chrono::milliseconds(0));
  };
  if (runLoopUntil([&] { return !restorePending(); }, left())) return true;
  cutPastesShort();
  const bool finished = runLoopUntil([&] { return !restorePending(); }, kEndCutSettle);
  if (!finished) logger().error("the paste under way did not end in time");
  return finished;
}

void ClipboardKeeper::cutPastesShort() {
  logger().notice("the app ends: the paste under way is cut short");
  // Reads of other owners end without their answer (a snapshot read so is
  // not taken), and claims under way are answered, within milliseconds.
  for (auto& worker : workers_) worker->stop = true;
  // Once round the loop at least: what a worker posted before it was done
  // runs first.
  bool looped = false;
  runLoopUntil(
      [&] {
        return std::exchange(looped, true) && placing_ == 0 && restoring_ == 0 &&
               std::all_of(workers_.begin(), workers_.end(), [](const auto& worker) { return worker->done.load(); });
      },
      kEndCutSettle);
  reap();
  std::deque<Paste> waiting = std::exchange(queue_, {});
  if (timer_) mainQueue_.cancel(*timer_);
  timer_.reset();
  if (awaitingRead_) {
    // As at the read wait's end, now: read, the person's contents come
    // back; not read, the words stay for the clipboard.
    awaitingRead_ = false;
    std::function<void()> unread = std::exchange(unread_, {});
    // A manager's copy of the words may have been read.
    const bool mirrored = std::any_of(std::begin(sides_), std::end(sides_),
                                      [](const auto& side) { return side->taken == Side::Taken::mirrored; });
    finishPaste(lastRead_ || mirrored ? std::function<void()>() : std::move(unread));
  } else if (current_ && placing_ == 0) {
    // The keys were never pressed.
    Paste paste = std::move(*current_);
    current_.reset();
    finishPaste(std::move(paste.unread));
  }
  // Those not begun, after the one under way (whose `unread` runs once its
  // restore's claims are answered): their words follow its own.
  runLoopUntil([&] { return restoring_ == 0; }, kEndCutSettle);
  for (Paste& paste : waiting) {
    if (paste.unread) paste.unread();
  }
}

void ClipboardKeeper::serveUntilRead(Clock::time_point until) {
  // A manager that fills an emptied clipboard with its newest item (the
  // dictation) must have read what came back before the app goes with it.
  const auto unreadSince = [&] {
    std::optional<Clock::time_point> since;
    for (const auto& side : sides_) {
      if (side->holds != Side::Holds::person || side->readSinceSet) continue;
      since = since ? std::min(*since, side->setAt) : side->setAt;
    }
    return since;
  };
  if (const auto since = unreadSince(); since && Clock::now() - *since < kClipboardEndServe) {
    const auto end = std::min(*since + kClipboardEndServe, until);
    if (end <= Clock::now()) return;
    runLoopUntil([&] { return !unreadSince() || Clock::now() >= end; },
                 std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()));
  }
}

void ClipboardKeeper::takeOverFromQt() {
  // A Copy button's copy: the server serves it on, in pieces, within the
  // handover's bound (Qt writes it in one go, and keeps no bound).
  if (!QGuiApplication::clipboard()->ownsClipboard() || !ensureServer()) return;
  set(kClipboard, qtFormats(QClipboard::Clipboard));
  runLoopUntil([&] { return sides_[kClipboard]->setting == 0; }, kClipboardOwnerWait);
}

void ClipboardKeeper::keepOnClipboard(const std::string& text) {
  if (!ensureServer()) {
    QGuiApplication::clipboard()->setText(QString::fromStdString(text), QClipboard::Clipboard);
    return;
  }
  set(kClipboard, shared(SelectionFormats{text, {}}));
}

ClipboardHandover ClipboardKeeper::handClipboardToManager(std::chrono::milliseconds bound,
                                                          std::chrono::milliseconds serveBound) {
  takeOverFromQt();
  // Nothing was ever served: nothing to hand over.
  if (!server_ && !serverFailed_) return ClipboardHandover::notOwned;
  const auto start = Clock::now();
  const ClipboardHandover result = platform::handClipboardToManager(server_.get(), bound);
  // What the handover left of the second after the last change.
  serveUntilRead(start + bound + serveBound);
  return result;
}

void ClipboardKeeper::later(std::chrono::milliseconds delay, void (ClipboardKeeper::*step)()) {
  timer_ = mainQueue_.postAfter(delay, [weak = std::weak_ptr<ClipboardKeeper*>(self_), step] {
    if (auto self = weak.lock()) ((**self).*step)();
  });
}

void ClipboardKeeper::reap() {
  std::erase_if(workers_, [](const std::unique_ptr<Worker>& worker) { return worker->done.load(); });
}

void ClipboardKeeper::set(int i, SharedFormats formats, std::function<void(bool)> done, bool guarded) {
  Side& side = *sides_[i];
  // Over the owner this keeper knows of, with the time of now: an owner
  // that came since is the person's, and stays.
  std::optional<Clock::time_point> decidedAt;
  std::optional<std::uint32_t> over;
  if (guarded) {
    decidedAt = Clock::now();
    over = side.holds == Side::Holds::nothing ? side.owner : server_->window();
  }
  side.holds = formats ? Side::Holds::person : Side::Holds::nothing;
  side.formats = formats;
  side.setAt = Clock::now();
  side.readSinceSet = !formats || formats->empty();
  ++side.setting;
  server_->set(
      static_cast<Selection>(i), std::move(formats),
      [weak = std::weak_ptr<ClipboardKeeper*>(self_), i, done = std::move(done)](bool held) {
        auto self = weak.lock();
        if (!self) return;
        Side& side = *(*self)->sides_[i];
        --side.setting;
        if (held) side.owner = (*self)->server_->window();
        if (!held && side.setting == 0) {
          side.holds = Side::Holds::nothing;
          side.formats.reset();
        }
        if (done) done(held);
      },
      decidedAt, over);
}

void ClipboardKeeper::startNext() {
  reap();
  if (queue_.empty()) return;
  if (!ensureServer()) {
    // Without a selection of its own, a paste would paste the person's clipboard.
    Paste paste = std::move(queue_.front());
    queue_.pop_front();
    if (paste.unread) paste.unread();
    startNext();
    return;
  }
  current_ = std::move(queue_.front());
  queue_.pop_front();
  // A selection that still holds the last dictation (also as a manager's
  // copy) keeps the contents taken before it; one the server holds for the
  // person is that; one the person copied to since is read again: at once
  // what this process holds, off the main thread what others hold (Qt
  // would wait for an owner that does not answer, for seconds per request,
  // with the main thread held).
  QClipboard* clipboard = QGuiApplication::clipboard();
  Snapshot snapshot;
  bool foreign[2] = {false, false};
  for (int i = 0; i < 2; ++i) {
    const Side& side = *sides_[i];
    if (pending_ && side.restorable()) {
      snapshot[i] = (*pending_)[i];
    } else if (side.holds == Side::Holds::person) {
      snapshot[i] = side.formats;
    } else if (i == kClipboard ? clipboard->ownsClipboard() : clipboard->ownsSelection()) {
      snapshot[i] = qtFormats(kModes[i]);
    } else {
      foreign[i] = true;
    }
  }
  pending_.reset();
  if (!foreign[0] && !foreign[1]) {
    snapshotTaken(std::move(snapshot));
    return;
  }
  auto& worker = workers_.emplace_back(std::make_unique<Worker>());
  worker->thread = std::thread([this, &stop = worker->stop, &done = worker->done, snapshot = std::move(snapshot),
                                foreign0 = foreign[0], foreign1 = foreign[1],
                                weak = std::weak_ptr<ClipboardKeeper*>(self_)]() mutable {
    const bool foreign[2] = {foreign0, foreign1};
    std::unique_ptr<SelectionReader> reader =
        SelectionReader::open(kClipboardOwnerWait, kClipboardOwnerBudget, ownerBytes_);
    for (int i = 0; i < 2; ++i) {
      if (!foreign[i]) continue;
      if (!reader) {
        logger().error(std::string("no connection to the display to read the ") + kSelectionWords[i] +
                       "; what it holds is not kept");
        continue;
      }
      const SelectionContents contents = reader->read(kSelectionNames[i], stop);
      if (stop) {
        done = true;
        return;
      }
      if (contents.listed > 0) {
        logger().notice(std::string("the owner of the ") + kSelectionWords[i] + " lists " +
                        std::to_string(contents.listed) + " formats; only the first " +
                        std::to_string(kMaxSelectionTargets) + " are read");
      }
      if (contents.owner == SelectionContents::Owner::silent) {
        logger().notice(std::string("the owner of the ") + kSelectionWords[i] +
                        " did not answer; what it holds is not kept");
      } else if (contents.oversized) {
        logger().notice(std::string("the owner of the ") + kSelectionWords[i] + " holds more than " +
                        support::describe_limit(ownerBytes_) + "; " + std::to_string(contents.targets.size()) +
                        " of its formats are kept");
      } else if (!contents.complete) {
        logger().notice(std::string("the owner of the ") + kSelectionWords[i] + " stopped answering; " +
                        std::to_string(contents.targets.size()) + " of its formats are kept");
      }
      snapshot[i] = ownerFormats(contents);
    }
    reader.reset();
    // The keeper's own queue outlives the thread: the keeper joins it before it goes.
    mainQueue_.post([weak, snapshot = std::move(snapshot)]() mutable {
      if (auto self = weak.lock()) (*self)->snapshotTaken(std::move(snapshot));
    });
    done = true;
  });
}

void ClipboardKeeper::snapshotTaken(Snapshot snapshot) {
  pending_ = std::move(snapshot);
  SelectionFormats words{current_->text, {}};
  for (const auto& [format, value] : kNotForHistory) words.others.emplace_back(format, value);
  words_ = std::make_shared<const SelectionFormats>(std::move(words));
  readerWindow_ = current_->reader;
  server_->watchReader(current_->reader);
  placing_ = 2;
  placedFailed_ = false;
  wordsOut_ = true;
  firstRead_.reset();
  lastRead_.reset();
  readers_.clear();
  placedAt_ = Clock::now();
  managerCopiedThisPaste_ = false;
  for (const int i : {kPrimary, kClipboard}) {
    Side& side = *sides_[i];
    side.holds = Side::Holds::words;
    side.formats = words_;
    side.taken = Side::Taken::no;
    side.takenBack = 0;
    side.restoredHere = false;
    ++side.setting;
    server_->set(static_cast<Selection>(i), words_, [weak = std::weak_ptr<ClipboardKeeper*>(self_), i](bool held) {
      auto self = weak.lock();
      if (!self) return;
      Side& side = *(*self)->sides_[i];
      --side.setting;
      if (held) side.owner = (*self)->server_->window();
      if (!held && side.setting == 0) side.holds = Side::Holds::nothing;
      (*self)->placed(held);
    });
  }
}

void ClipboardKeeper::placed(bool held) {
  if (!held) placedFailed_ = true;
  if (--placing_ > 0) return;
  if (placedFailed_) {
    // The keys would paste what another owner holds.
    logger().error("the clipboard could not be taken for the paste; the text goes to a note");
    Paste paste = std::move(*current_);
    current_.reset();
    finishPaste(std::move(paste.unread));
    return;
  }
  later(kServeSettle, &ClipboardKeeper::pressAndWaitForRead);
}

void ClipboardKeeper::pressAndWaitForRead() {
  timer_.reset();
  if (!current_) return;
  // A manager copying the words over a selection (a synchronising one, as
  // the server claims both) has its say first, and its copy is taken back:
  // the target then reads from the server, where its read is seen.
  const auto now = Clock::now();
  const bool settling = std::any_of(std::begin(sides_), std::end(sides_), [](const auto& side) {
    return side->setting > 0 || side->taken == Side::Taken::checking;
  });
  // A manager seen copying the words a while after they went on is waited
  // for until it has copied these (a busy machine makes it later each time):
  // keys pressed before its copy could have the target read the copy, where
  // the read is not seen.
  const bool managerKnown = managerLag_ > std::chrono::milliseconds(0);
  const auto limit = managerKnown ? std::max<Clock::duration>(2 * managerLag_, kManagerSettle) : kManagerSettle;
  const bool early = managerKnown && !managerCopiedThisPaste_;
  if ((settling || early || now - lastOwnerChange_ < kManagerQuiet) && now - placedAt_ < limit) {
    later(kReadPoll, &ClipboardKeeper::pressAndWaitForRead);
    return;
  }
  Paste paste = std::move(*current_);
  current_.reset();
  pressedAt_ = Clock::now();
  readRule_ = paste.rule;
  reads_ = 0;
  listingsBeforeRead_ = 0;
  listingsAfterRead_ = 0;
  if (paste.press && !paste.press()) {
    // No keys, no reader: the contents go back at once.
    finishPaste();
    return;
  }
  awaitingRead_ = true;
  unread_ = std::move(paste.unread);
  later(kClipboardRestoreDelay, &ClipboardKeeper::checkRead);
}

void ClipboardKeeper::transferred(const SelectionTransfer& transfer) {
  Side& side = *sides_[static_cast<int>(transfer.selection)];
  if (!transfer.whole || !transfer.text) return;
  if (side.holds == Side::Holds::person) side.readSinceSet = true;
  if (!transfer.byReader) {
    // A process that reads what the server holds, and is not the target,
    // is a clipboard manager when it takes a selection over.
    const std::pair<std::uint32_t, std::optional<std::int64_t>> reader{transfer.client, transfer.pid};
    if (std::find(readers_.begin(), readers_.end(), reader) == readers_.end()) readers_.push_back(reader);
  }
  // Without a window to go by, any other client's read is the paste's.
  if (!transfer.byReader && readerWindow_) return;
  if (transfer.late) {
    logger().notice("the application in front read the text late; it got the words");
    return;
  }
  if (!awaitingRead_) return;
  const auto now = Clock::now();
  if (!firstRead_) firstRead_ = now;
  lastRead_ = now;
  ++reads_;
  logger().debug("the application in front read " + transfer.target + " from the " +
                 kSelectionWords[static_cast<int>(transfer.selection)] + " " +
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now - pressedAt_).count()) +
                 " ms after the keys");
}

void ClipboardKeeper::listed(const SelectionTransfer& transfer) {
  if (!awaitingRead_) return;
  if (!transfer.byReader && readerWindow_) return;
  if (firstRead_) {
    ++listingsAfterRead_;
    return;
  }
  ++listingsBeforeRead_;
}

bool ClipboardKeeper::readCounts() const {
  if (readRule_ == PasteRead::any) return true;
  return reads_ >= 2 || (listingsBeforeRead_ >= kFieldReadListings && listingsAfterRead_ < kFieldReadListings);
}

void ClipboardKeeper::checkRead() {
  timer_.reset();
  const auto now = Clock::now();
  // Whether a manager holds the words decides what comes back where.
  const bool checking = std::any_of(std::begin(sides_), std::end(sides_),
                                    [](const auto& side) { return side->taken == Side::Taken::checking; });
  if (checking) {
    later(kReadPoll, &ClipboardKeeper::checkRead);
    return;
  }
  if (lastRead_) {
    // Done once quiet for the floor and twice what it took to its first
    // read (a browser that read at once may still be slow to read again).
    const auto quiet =
        std::min<Clock::duration>(kClipboardRestoreDelay + 2 * (*firstRead_ - pressedAt_), kClipboardQuietCap);
    // A page's single read is final only once the read wait is over: a
    // field's second read comes later on a busy machine.
    const bool secondReadDue = readRule_ == PasteRead::field && !readCounts() && now - pressedAt_ < kClipboardReadWait;
    if (now - *lastRead_ >= quiet && !secondReadDue) {
      awaitingRead_ = false;
      if (readRule_ == PasteRead::field) {
        logger().debug("the application in front read the text " + std::to_string(reads_) + " times, after " +
                       std::to_string(listingsBeforeRead_) + " requests for the formats, " +
                       std::to_string(listingsAfterRead_) + " after");
      }
      if (!readCounts()) {
        // A page's paste event had the text, and nothing editable took it.
        logger().notice(
            "the application in front read the text once, as a page does for its paste event; "
            "nothing took it");
        finishPaste(std::exchange(unread_, {}));
        return;
      }
      unread_ = {};
      finishPaste();
      return;
    }
  } else if (now - pressedAt_ >= kClipboardReadWait) {
    awaitingRead_ = false;
    std::function<void()> unread = std::exchange(unread_, {});
    const bool mirrored = std::any_of(std::begin(sides_), std::end(sides_),
                                      [](const auto& side) { return side->taken == Side::Taken::mirrored; });
    if (mirrored) {
      // The target may have read the manager's copy, which the server cannot see.
      logger().notice("a clipboard manager holds the words; they count as pasted");
      finishPaste();
      return;
    }
    logger().notice("the application in front did not read the text");
    finishPaste(std::move(unread));
    return;
  }
  later(kReadPoll, &ClipboardKeeper::checkRead);
}

void ClipboardKeeper::finishPaste(std::function<void()> unread) {
  const bool late = static_cast<bool>(unread);
  auto over = [this, unread = std::move(unread)] {
    logger().info("a paste is over");
    // The person's contents are back before the words go elsewhere.
    if (unread) unread();
    if (!queue_.empty()) startNext();
  };
  if (!queue_.empty()) {
    over();
    return;
  }
  restore(late, std::move(over));
}

void ClipboardKeeper::restore(bool late, std::function<void()> then) {
  std::optional<Snapshot> snapshot = std::exchange(pending_, std::nullopt);
  wordsOut_ = false;
  if (!snapshot) {
    then();
    return;
  }
  // `then` once every claim is answered (one share is this call's own).
  struct Join {
    int left = 1;
    std::function<void()> then;
  };
  auto join = std::make_shared<Join>(Join{1, std::move(then)});
  ++restoring_;
  const auto arrive = [this, join] {
    if (--join->left > 0) return;
    --restoring_;
    join->then();
  };
  // The primary selection first: a manager that copies it over the
  // clipboard as it changes then finds the clipboard's own restore after it.
  for (const int i : {kPrimary, kClipboard}) {
    Side& side = *sides_[i];
    side.putBackAgain = false;
    side.restored.reset();
    side.restoredHere = false;
    if (!side.restorable()) {
      // What the person copied after the paste is theirs.
      logger().notice(std::string("the ") + kSelectionWords[i] + " changed after the paste; it is left as it is");
      (*snapshot)[i].reset();
      continue;
    }
    SharedFormats formats = (*snapshot)[i];
    // Where the person had nothing, the server holds an empty text: a late
    // read still finds an owner that gives it the words, and a manager that
    // fills an empty selection from its history (with the words it kept)
    // finds it filled.
    if (!formats) formats = std::make_shared<const SelectionFormats>(SelectionFormats{std::string(), {}});
    ++join->left;
    // Only over the owner known here, with the server's time of now: a copy
    // the person makes as it is put back is newer, and stays.
    set(
        i, formats,
        [this, i, formats, arrive](bool held) {
          if (!held && formats) {
            logger().notice(std::string("the ") + kSelectionWords[i] + " changed after the paste; it is left as it is");
            Side& side = *sides_[i];
            if (side.restored == formats) {
              side.restored.reset();
              side.restoredHere = false;
            }
          }
          arrive();
        },
        true);
    side.taken = Side::Taken::no;
    side.restored = formats;
    side.restoredHere = true;
    if (late) server_->serveReader(static_cast<Selection>(i), words_, pressedAt_ + kClipboardLateReads);
  }
  settleUntil_ = Clock::now() + kClipboardSyncSettle;
  logger().debug("clipboard restored with " + std::to_string(formatCount((*snapshot)[kClipboard])) +
                 " formats, the primary selection with " + std::to_string(formatCount((*snapshot)[kPrimary])));
  arrive();
}

void ClipboardKeeper::ownerChanged(int i, std::uint32_t owner, bool wasOurs) {
  Side& side = *sides_[i];
  // A claim of the server's asked for since is newer.
  if (side.setting > 0) return;
  ++side.change;
  side.owner = owner;
  const Side::Holds held = side.holds;
  if (wasOurs || owner != 0) {
    side.holds = Side::Holds::nothing;
    side.formats.reset();
  }
  if (wordsOut_) lastOwnerChange_ = Clock::now();
  if (owner == 0) {
    if (wordsOut_ && (held == Side::Holds::words || side.taken != Side::Taken::no)) side.taken = Side::Taken::vacant;
    return;
  }
  QClipboard* clipboard = QGuiApplication::clipboard();
  const bool qt = i == kClipboard ? clipboard->ownsClipboard() : clipboard->ownsSelection();
  if (wordsOut_ && (held == Side::Holds::words || side.taken != Side::Taken::no)) {
    if (qt) {
      // A Copy button's copy is the person's.
      side.taken = Side::Taken::copied;
      return;
    }
    side.taken = Side::Taken::checking;
    checkNewOwner(i);
    return;
  }
  if (!wordsOut_ && side.restoredHere && !side.putBackAgain && !qt && Clock::now() < settleUntil_) {
    checkNewOwner(i);
  }
}

void ClipboardKeeper::checkNewOwner(int i) {
  reap();
  auto& worker = workers_.emplace_back(std::make_unique<Worker>());
  worker->thread =
      std::thread([this, i, change = sides_[i]->change, seen = Clock::now(),
                   duringPaste = sides_[i]->taken == Side::Taken::checking, &stop = worker->stop, &done = worker->done,
                   reader = readerWindow_, weak = std::weak_ptr<ClipboardKeeper*>(self_)] {
        NewOwner found;
        found.seen = seen;
        if (auto selections = SelectionReader::open(kClipboardOwnerWait, kClipboardOwnerWait, ownerBytes_)) {
          // During a paste who it is decides, at once; after a restore, also what it holds.
          if (!duringPaste) found.text = selections->readText(kSelectionNames[i], stop);
          found.maker = selections->ownerMaker(kSelectionNames[i]).value_or(WindowMaker{});
          if (reader) found.target = selections->makerOf(*reader).same(found.maker);
          if (const auto manager = selections->ownerMaker("CLIPBOARD_MANAGER")) {
            found.clipboardManager = manager->same(found.maker);
          }
        }
        mainQueue_.post([weak, i, change, found = std::move(found)]() mutable {
          if (auto self = weak.lock()) (*self)->newOwnerRead(i, change, std::move(found));
        });
        done = true;
      });
}

bool ClipboardKeeper::isManager(const NewOwner& owner) const {
  // By who it is, not by what it holds: the person may copy the words just
  // pasted, in the target.
  if (owner.target) return false;
  if (owner.clipboardManager) return true;
  return std::any_of(readers_.begin(), readers_.end(), [&](const auto& reader) {
    return WindowMaker{reader.first, reader.second}.same(owner.maker);
  });
}

void ClipboardKeeper::newOwnerRead(int i, std::uint64_t change, NewOwner owner) {
  Side& side = *sides_[i];
  // Another change came since: its own read decides.
  if (change != side.change) return;
  const std::string words = words_ && words_->text ? *words_->text : std::string();
  const bool manager = isManager(owner);
  if (side.taken == Side::Taken::checking) {
    if (!manager) {
      side.taken = Side::Taken::copied;
      return;
    }
    const auto lag = std::chrono::duration_cast<std::chrono::milliseconds>(owner.seen - placedAt_);
    logger().notice(std::string("a clipboard manager took the ") + kSelectionWords[i] + " " +
                    std::to_string(lag.count()) + " ms after the words went on");
    managerLag_ = std::min(std::max(managerLag_, lag), kManagerSettle);
    if (current_) managerCopiedThisPaste_ = true;
    side.taken = Side::Taken::mirrored;
    // Before the target read them, the words are taken back: whether it
    // reads them is then seen here.
    // Taken back at once (within milliseconds of the manager's copy), the
    // words are read from the server, where the read is seen; one left with
    // the manager may have been read there, which the server cannot see.
    if ((awaitingRead_ || current_) && !firstRead_ && side.takenBack < kMaxTakeBacks) {
      ++side.takenBack;
      takeWordsBack(i);
    }
    return;
  }
  // After a restore: a manager copied the other selection's restored text,
  // or the words, over this one.
  if (!side.restoredHere || side.putBackAgain || !owner.text || !manager) return;
  const std::string& text = *owner.text;
  const Side& other = *sides_[1 - i];
  const auto textOf = [](const SharedFormats& formats) -> std::optional<std::string> {
    return formats && formats->text ? formats->text : std::nullopt;
  };
  const bool copiedOver =
      text == words || (other.restoredHere && textOf(other.restored) == text && textOf(side.restored) != text);
  if (!copiedOver) return;
  logger().notice(std::string("a clipboard manager copied over the restored ") + kSelectionWords[i] +
                  "; it is put back once more");
  side.putBackAgain = true;
  set(i, side.restored, {}, true);
}

void ClipboardKeeper::takeWordsBack(int i) {
  Side& side = *sides_[i];
  logger().notice(std::string("the words are taken back from the manager's copy on the ") + kSelectionWords[i]);
  const std::optional<std::uint32_t> over = side.owner;
  side.holds = Side::Holds::words;
  side.formats = words_;
  side.taken = Side::Taken::no;
  ++side.setting;
  server_->set(
      static_cast<Selection>(i), words_,
      [weak = std::weak_ptr<ClipboardKeeper*>(self_), i](bool held) {
        auto self = weak.lock();
        if (!self) return;
        ClipboardKeeper& keeper = **self;
        Side& side = *keeper.sides_[i];
        --side.setting;
        if (held) {
          side.owner = keeper.server_->window();
          return;
        }
        if (side.setting > 0) return;
        // Another owner came first: whoever it is decides.
        side.holds = Side::Holds::nothing;
        side.formats.reset();
        if (!keeper.wordsOut_) return;
        ++side.change;
        side.taken = Side::Taken::checking;
        keeper.checkNewOwner(i);
      },
      Clock::now(), over);
}

}  // namespace murmelo::platform
