// The logs payload: the report header and this process's recent log lines.
#include <algorithm>
#include <cmath>

#include "logcollector/AppFacts.hpp"
#include "logcollector/Iso8601.hpp"
#include "logcollector/LogCollector.hpp"
#include "unilog/Log.hpp"

namespace logcollector {
namespace {

// Caps only the first allocation at 256 KiB; a larger budget lets the buffer grow as lines arrive.
constexpr std::int64_t kMaxReserve = 262'144;

std::string_view levelWord(unilog::Level level) {
  switch (level) {
    case unilog::Level::Debug: return "DEBUG";
    case unilog::Level::Info: return "INFO";
    case unilog::Level::Default: return "NOTICE";
    case unilog::Level::Error: return "ERROR";
    case unilog::Level::Fault: return "FAULT";
  }
  return "?";
}

void append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// Turns a number of seconds into the earliest entry time wanted; 3600 means one hour ago. NaN
// gives an empty window starting now.
unilog::Clock::time_point startOfLookback(double lookback) {
  const auto now = unilog::Clock::now();
  if (std::isnan(lookback)) return now;
  const double reach = std::chrono::duration<double>(now.time_since_epoch()).count();
  // A lookback reaching to the epoch or beyond, infinity included, means everything. Converting
  // such a value to the clock's integer duration could overflow.
  if (lookback >= reach) return unilog::Clock::time_point::min();
  return now - std::chrono::duration_cast<unilog::Clock::duration>(std::chrono::duration<double>(lookback));
}

}  // namespace

// Missing facts appear as "unknown", except the host, whose line is left out.
std::string LogCollector::reportHeader() {
  std::string header = "=== LogCollector report ===\n";
  header += "timestamp: " + iso8601::format(Clock::now(), /*fractionalSeconds=*/false) + "\n";
  header += "bundle_id: " + appIdentifier().value_or("unknown") + "\n";
  header += "app_version: " + appVersion().value_or("unknown") + "\n";
  header += "build: " + buildNumber().value_or("unknown") + "\n";
  header += "os: " + osVersionString() + "\n";
  header += "device: " + deviceModel() + "\n";
  if (auto host = hostName()) header += "host: " + *host + "\n";
  header += "locale: " + localeIdentifier() + "\n";
  header += "===========================\n";
  return header;
}

Bytes LogCollector::collectLogs(double lookback, std::int64_t maxBytes) {
  // A negative limit becomes 0; cast directly, it would turn into a huge unsigned budget.
  const std::size_t budget = static_cast<std::size_t>(std::max<std::int64_t>(maxBytes, 0));
  Bytes out;
  out.reserve(std::min<std::size_t>(budget, kMaxReserve));
  std::string line;
  // Stopping at the first line that does not fit leaves no gap: with 80 of 100 bytes used, a
  // 30-byte line ends the visit, and a shorter one after it is not tried.
  auto failure = unilog::visitProcessEntries(startOfLookback(lookback), [&](const unilog::Entry& entry) {
    line = iso8601::format(entry.time, /*fractionalSeconds=*/true);
    line.append(" [").append(levelWord(entry.level)).append("] ");
    line.append(entry.subsystem).append(":").append(entry.category).append(" ");
    // The report leaves the person's machine: their own words stay behind.
    line.append(entry.publicMessage()).append("\n");
    // Whole lines only: the first one that does not fit ends the read.
    if (out.size() + line.size() > budget) return unilog::Visit::Stop;
    append(out, line);
    return unilog::Visit::Continue;
  });
  // Lines gathered before the failure are discarded, and a single message takes their place.
  if (failure) {
    out.clear();
    append(out, "Failed to read OSLogStore: " + failure->describe() + "\n");
  }
  return out;
}

// The header is included in full even without logs or when it exceeds maxBytes, so the payload is
// not empty. With a limit of 1000 and a header of 300 bytes, 700 remain for log lines.
Bytes LogCollector::gatherLogs(std::int64_t maxBytes, bool includeLogs, double lookback) {
  const std::string header = reportHeader();
  Bytes payload(header.begin(), header.end());
  if (!includeLogs) return payload;
  // Nothing is left of the budget once the header is in.
  const auto headerBytes = static_cast<std::int64_t>(header.size());
  if (maxBytes <= headerBytes) return payload;
  const Bytes lines = collectLogs(lookback, maxBytes - headerBytes);
  payload.insert(payload.end(), lines.begin(), lines.end());
  return payload;
}

}  // namespace logcollector
