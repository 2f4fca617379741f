#include "vocalith/vocabulary/ARPALanguageModel.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

#include "foundation/UnicodeText.hpp"
#include "support/whole_file.hpp"
#include "vocalith/foundation/AppLogger.hpp"
#include "vocalith/foundation/LogCategory.hpp"

namespace vocalith {
namespace {

const AppLogger& modelLogger() {
  static const AppLogger instance(LogCategory::arpaLanguageModel);
  return instance;
}

// What a file may hold before it is taken for something other than an ARPA
// model: a line (words and a few numbers), and text before "\data\".
constexpr std::size_t kMaxLineBytes = 1 << 20;
constexpr std::uint64_t kMaxPreambleBytes = 1 << 20;
// A bigram model of a few hundred thousand words takes tens of MB.
constexpr std::uint64_t kMaxFileBytes = std::uint64_t{1} << 30;

// Lines of a file read a piece at a time: the bytes before each line feed,
// and the bytes after the last one. Owns its descriptor and closes it.
class ARPALineReader {
 public:
  static constexpr std::size_t chunkSize = 65536;

  // Only a regular file is read (a FIFO would hold the open, a device never
  // ends), and no more of it than kMaxFileBytes.
  explicit ARPALineReader(const std::filesystem::path& file)
      : file_(support::regular_file::open(file)), path_(file.string()) {
    if (!file_) return;
    if (file_.size() > kMaxFileBytes) throw ARPAError::notArpa(path_, tooLarge());
  }
  ARPALineReader(const ARPALineReader&) = delete;
  ARPALineReader& operator=(const ARPALineReader&) = delete;

  bool isOpen() const { return static_cast<bool>(file_); }
  // Why it is not.
  std::string reason() const { return file_.reason(); }
  // The file's size when it opened.
  std::uint64_t size() const { return file_.size(); }
  // Bytes handed out as lines so far, their line feeds included.
  std::uint64_t consumed() const { return consumed_; }

  // The next line's bytes, none at the end. A line longer than kMaxLineBytes
  // throws ARPAError notArpa (so that a file without line feeds is never
  // held whole).
  std::optional<std::string> nextLine() {
    for (;;) {
      if (const std::size_t feed = buffer_.find('\n', scanned_); feed != std::string::npos) {
        std::string line = buffer_.substr(0, feed);
        buffer_.erase(0, feed + 1);
        scanned_ = 0;
        consumed_ += feed + 1;
        return line;
      }
      scanned_ = buffer_.size();
      if (scanned_ > kMaxLineBytes) throw ARPAError::notArpa(path_, "a line is longer than 1 MiB");
      if (eof_) {
        if (buffer_.empty()) return std::nullopt;
        std::string line = std::move(buffer_);
        buffer_.clear();
        scanned_ = 0;
        consumed_ += line.size();
        return line;
      }
      read();
    }
  }

 private:
  static std::string tooLarge() {
    return "it is larger than " + support::describe_limit(kMaxFileBytes) + ", the most it may hold";
  }

  void read() {
    char chunk[chunkSize];
    ssize_t n = 0;
    do {
      n = ::read(file_.fd(), chunk, sizeof chunk);
    } while (n < 0 && errno == EINTR);
    // A read error ends the file like its end does.
    if (n <= 0) {
      eof_ = true;
      return;
    }
    // A file that grows while it is read counts what it gives.
    read_ += static_cast<std::uint64_t>(n);
    if (read_ > kMaxFileBytes) throw ARPAError::notArpa(path_, tooLarge());
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }

  support::regular_file file_;
  std::string path_;
  std::uint64_t read_ = 0;
  std::uint64_t consumed_ = 0;
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of buffer_ already known to hold no line feed
  bool eof_ = false;
};

std::optional<float> parseFloat(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  float value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // "nan", "inf" or a value past float's range once scaled would poison every
  // score that adds it: such a field counts as not a number.
  if (!std::isfinite(value * ARPALanguageModel::ln10)) return std::nullopt;
  return value;
}

std::vector<std::string_view> tabFields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string_view::npos ? line.npos : tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  return fields;
}

// A "ngram N=count" line's count, when it is a number of entries a file of
// `fileSize` bytes could hold (each entry takes at least two bytes); none when
// the line is not of that form or the count could not be.
std::optional<std::uint64_t> plausibleCount(std::string_view line, std::uint64_t fileSize) {
  const std::size_t equals = line.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  const std::string_view order = unicode::trimWhiteSpace(line.substr(6, equals - 6));
  const std::string_view count = unicode::trimWhiteSpace(line.substr(equals + 1));
  std::uint64_t n = 0, value = 0;
  const auto [orderEnd, orderError] = std::from_chars(order.data(), order.data() + order.size(), n);
  const auto [end, error] = std::from_chars(count.data(), count.data() + count.size(), value);
  if (order.empty() || orderError != std::errc() || orderEnd != order.data() + order.size() || n < 1) {
    return std::nullopt;
  }
  if (count.empty() || error != std::errc() || end != count.data() + count.size()) return std::nullopt;
  if (fileSize > 0 && value > fileSize / 2) return std::nullopt;
  return value;
}

float backoffOf(const std::vector<std::string_view>& fields, std::size_t index) {
  if (index >= fields.size()) return 0;
  const std::optional<float> value = parseFloat(fields[index]);
  return value ? ARPALanguageModel::ln10 * *value : 0.0f;
}

}  // namespace

ARPALanguageModel ARPALanguageModel::load(const std::filesystem::path& file) {
  ARPALineReader reader(file);
  if (!reader.isOpen()) throw ARPAError::cannotOpen(file.string(), reader.reason());
  const auto refuse = [&](std::string reason) { return ARPAError::notArpa(file.string(), std::move(reason)); };

  // Text before "\data\" (a toolkit's comment) is passed over; binary data
  // or a long run of text means this is no ARPA file.
  for (;;) {
    const std::optional<std::string> bytes = reader.nextLine();
    if (!bytes) throw refuse("there is no \\data\\ line");
    if (!unicode::isValidUtf8(*bytes)) throw refuse("it holds binary data before its \\data\\ line");
    if (unicode::trimWhiteSpace(*bytes).starts_with("\\data\\")) break;
    if (reader.consumed() > kMaxPreambleBytes) throw refuse("its first 1 MiB holds no \\data\\ line");
  }

  ARPALanguageModel model;
  std::string section;
  bool ended = false;
  while (const std::optional<std::string> bytes = reader.nextLine()) {
    if (!unicode::isValidUtf8(*bytes)) {
      // One damaged line costs that line, not the rest of the file.
      modelLogger().warning("Skipping malformed ARPA line: " +
                            std::string(unicode::trimWhiteSpace(unicode::repairedUtf8(*bytes))));
      continue;
    }
    const std::string_view line = unicode::trimWhiteSpace(*bytes);
    if (line.empty() || line.starts_with("\\data\\")) continue;
    if (line == "\\end\\") {
      ended = true;
      break;
    }
    if (line.starts_with('\\')) {
      section = line;
      continue;
    }
    if (line.starts_with("ngram ")) {
      if (section.empty() && !plausibleCount(line, reader.size())) {
        throw refuse("\"" + std::string(line.substr(0, 64)) + "\" is not a count of entries the file could hold");
      }
      continue;
    }

    const std::vector<std::string_view> fields = tabFields(line);
    const std::optional<float> probability = parseFloat(fields.front());
    if (!probability) {
      modelLogger().warning("Skipping malformed ARPA line: " + std::string(line));
      continue;
    }
    const float logProb = *probability * ln10;
    if (section == "\\1-grams:" && fields.size() >= 2) {
      model.unigrams[std::string(fields[1])] = {logProb, backoffOf(fields, 2)};
    } else if (section == "\\2-grams:" && fields.size() >= 3) {
      model.bigrams[std::string(fields[1])][std::string(fields[2])] = {logProb, backoffOf(fields, 3)};
    }
  }
  // A file cut short, or one that only looks like a model at its top.
  if (!ended) throw refuse("there is no \\end\\ line");
  if (model.unigrams.empty()) throw refuse("it holds no unigram");
  return model;
}

float ARPALanguageModel::score(std::string_view word, std::optional<std::string_view> previousWord) const {
  const std::string key(word);
  float backoff = 0;
  if (previousWord) {
    const std::string previous(*previousWord);
    if (const auto after = bigrams.find(previous); after != bigrams.end()) {
      if (const auto entry = after->second.find(key); entry != after->second.end()) return entry->second.logProb;
    }
    if (const auto entry = unigrams.find(previous); entry != unigrams.end()) backoff = entry->second.backoff;
  }
  const auto entry = unigrams.find(key);
  return backoff + (entry != unigrams.end() ? entry->second.logProb : unknownLogProb);
}

}  // namespace vocalith
