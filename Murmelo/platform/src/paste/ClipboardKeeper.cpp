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

std::string latin1ToUtf8(std::string_view bytes) {
  std::string utf8;
  for (const unsigned char c : bytes) {
    if (c < 0x80) {
      utf8 += static_cast<char>(c);
    } else {
      utf8 += static_cast<char>(0xc0 | (c >> 6));
      utf8 += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return utf8;
}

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

// Another owner's targets: the text from the best of its text targets (as
// UTF-8), every other target with its name and bytes.
SharedFormats ownerFormats(const std::vector<std::pair<std::string, std::string>>& targets) {
  SelectionFormats formats;
  const auto find = [&](const auto& match) {
    return std::find_if(targets.begin(), targets.end(), [&](const auto& t) { return match(t.first); });
  };
  const auto lower = [](std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    std::erase(text, ' ');
    return text;
  };
  struct Source {
    std::function<bool(const std::string&)> match;
    bool latin1;
  };
  const Source sources[] = {
      {[](const std::string& n) { return n == "UTF8_STRING"; }, false},
      {[&](const std::string& n) {
         const std::string l = lower(n);
         return l == "text/plain;charset=utf-8" || l == "text/plain;charset=utf8";
       },
       false},
      {[](const std::string& n) { return n == "text/plain"; }, false},
      {[](const std::string& n) { return n == "STRING"; }, true},
      {[](const std::string& n) { return n == "TEXT"; }, true},
  };
  for (const Source& source : sources) {
    const auto found = find(source.match);
    if (found == targets.end()) continue;
    std::string_view bytes = found->second;
    if (!bytes.empty() && bytes.back() == '\0') bytes.remove_suffix(1);
    formats.text = source.latin1 ? latin1ToUtf8(bytes) : std::string(bytes);
    break;
  }
  for (const auto& [name, bytes] : targets) {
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
  // After a restore: what was put back, and whether a manager's copy over it was undone.
  SharedFormats restored;
  bool restoredHere = false;
  bool putBackAgain = false;
  // For the app's end: when the server took it, and whether another client read it since.
  Clock::time_point setAt;
  bool readSinceSet = true;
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
  bool finished = true;
  if (restorePending()) {
    logger().notice("the paste under way ends before the app");
    // Each paste within its bounds: two owners read (the two selections may
    // be two windows'), the words served, the read waited for, the quiet
    // time after it, and the new owners' text read.
    const auto eachPaste = 3 * kClipboardOwnerBudget + kServeSettle + kClipboardReadWait + kClipboardQuietCap;
    const auto bound = eachPaste * static_cast<int>(queue_.size() + 1);
    finished = runLoopUntil([&] { return !restorePending(); }, bound);
    if (!finished) logger().error("the paste under way did not end within " + std::to_string(bound.count()) + " ms");
  }
  return finished;
}

void ClipboardKeeper::serveUntilRead() {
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
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*since + kClipboardEndServe - Clock::now());
    runLoopUntil([&] { return !unreadSince() || Clock::now() - *unreadSince() >= kClipboardEndServe; }, left);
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

ClipboardHandover ClipboardKeeper::handClipboardToManager(std::chrono::milliseconds bound) {
  takeOverFromQt();
  // Nothing was ever served: nothing to hand over.
  if (!server_ && !serverFailed_) return ClipboardHandover::notOwned;
  const ClipboardHandover result = platform::handClipboardToManager(server_.get(), bound);
  // What the handover left of the second after the last change.
  serveUntilRead();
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

void ClipboardKeeper::set(int i, SharedFormats formats, std::function<void()> done) {
  Side& side = *sides_[i];
  side.holds = formats ? Side::Holds::person : Side::Holds::nothing;
  side.formats = formats;
  side.setAt = Clock::now();
  side.readSinceSet = !formats || formats->empty();
  ++side.setting;
  server_->set(static_cast<Selection>(i), std::move(formats),
               [weak = std::weak_ptr<ClipboardKeeper*>(self_), i, done = std::move(done)](bool held) {
                 auto self = weak.lock();
                 if (!self) return;
                 Side& side = *(*self)->sides_[i];
                 --side.setting;
                 if (!held && side.setting == 0) {
                   side.holds = Side::Holds::nothing;
                   side.formats.reset();
                 }
                 if (done) done();
               });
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
      snapshot[i] = ownerFormats(contents.targets);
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
  for (const int i : {kPrimary, kClipboard}) {
    Side& side = *sides_[i];
    side.holds = Side::Holds::words;
    side.formats = words_;
    side.taken = Side::Taken::no;
    side.restoredHere = false;
    ++side.setting;
    server_->set(static_cast<Selection>(i), words_, [weak = std::weak_ptr<ClipboardKeeper*>(self_), i](bool held) {
      auto self = weak.lock();
      if (!self) return;
      Side& side = *(*self)->sides_[i];
      --side.setting;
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
    if (now - *lastRead_ >= quiet) {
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
    // A late read still finds an owner that gives it the words; and a
    // manager's copy of the words is taken back even when the person had
    // nothing there.
    if (!formats && (late || side.taken == Side::Taken::mirrored)) formats = std::make_shared<const SelectionFormats>();
    ++join->left;
    set(i, formats, arrive);
    side.taken = Side::Taken::no;
    side.restored = formats;
    side.restoredHere = true;
    if (late && formats) {
      server_->serveReader(static_cast<Selection>(i), words_, pressedAt_ + kClipboardLateReads);
      if (formats->empty()) {
        // Nothing of the person's: let it go once the late reads are over.
        mainQueue_.postAfter(pressedAt_ + kClipboardLateReads - Clock::now(),
                             [weak = std::weak_ptr<ClipboardKeeper*>(self_), i, formats] {
                               auto self = weak.lock();
                               if (!self) return;
                               Side& side = *(*self)->sides_[i];
                               if (side.holds == Side::Holds::person && side.formats == formats)
                                 (*self)->set(i, nullptr);
                             });
      }
    }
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
  const Side::Holds held = side.holds;
  if (wasOurs || owner != 0) {
    side.holds = Side::Holds::nothing;
    side.formats.reset();
  }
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
  worker->thread = std::thread([this, i, change = sides_[i]->change, &stop = worker->stop, &done = worker->done,
                                weak = std::weak_ptr<ClipboardKeeper*>(self_)] {
    std::optional<std::string> text;
    if (auto reader = SelectionReader::open(kClipboardOwnerWait, kClipboardOwnerWait, ownerBytes_)) {
      text = reader->readText(kSelectionNames[i], stop);
    }
    mainQueue_.post([weak, i, change, text = std::move(text)]() mutable {
      if (auto self = weak.lock()) (*self)->newOwnerRead(i, change, std::move(text));
    });
    done = true;
  });
}

void ClipboardKeeper::newOwnerRead(int i, std::uint64_t change, std::optional<std::string> text) {
  Side& side = *sides_[i];
  // Another change came since: its own read decides.
  if (change != side.change) return;
  const std::string words = words_ && words_->text ? *words_->text : std::string();
  if (side.taken == Side::Taken::checking) {
    if (text && *text == words) {
      logger().notice(std::string("a clipboard manager took the ") + kSelectionWords[i] + " with the words");
      side.taken = Side::Taken::mirrored;
    } else {
      side.taken = Side::Taken::copied;
    }
    return;
  }
  // After a restore: a manager copied the other selection's restored text,
  // or the words, over this one.
  if (!side.restoredHere || side.putBackAgain || !text) return;
  const Side& other = *sides_[1 - i];
  const auto textOf = [](const SharedFormats& formats) -> std::optional<std::string> {
    return formats && formats->text ? formats->text : std::nullopt;
  };
  const bool copiedOver =
      *text == words || (other.restoredHere && textOf(other.restored) == text && textOf(side.restored) != text);
  if (!copiedOver) return;
  logger().notice(std::string("a clipboard manager copied over the restored ") + kSelectionWords[i] +
                  "; it is put back once more");
  side.putBackAgain = true;
  set(i, side.restored);
}

}  // namespace murmelo::platform
