/*
 * Gathers facts about the Linux host and the current process from uname, sysconf, /proc and /sys,
 * and turns them into one line of text for the log. The /proc texts go through a shared "key:
 * value" scanner, which cpuModelName and kilobyteField use to pick out single fields. A fact that
 * cannot be read does not stop the rest: it stays empty, zero or at its default, and summary
 * prints a substitute for a missing chip name. SystemInfoReporter adds the only state kept between
 * calls, a flag under a mutex that limits the line to one per reporter.
 */
#include "vocalith/foundation/SystemInfo.hpp"

#include <fmt/format.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <charconv>
#include <sstream>

#include "support/whole_file.hpp"

namespace vocalith {
namespace {

// Files of /proc and /sys: a few KB at most.
std::optional<std::string> readFile(const char* path) {
  // The second argument is 1 MiB (1u << 20), far above the few KB expected.
  support::whole_file text = support::read_whole_file(path, 1u << 20);
  if (!text) return std::nullopt;
  // The move is explicit because a member of a local variable is not moved implicitly on return.
  return std::move(text.bytes);
}

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

// Calls `visit(key, value)` for each "key: value" line until it returns true.
template <class Visit>
void forEachField(std::string_view text, Visit visit) {
  // The rest of the text is advanced before the line is examined, so the `continue` for a line
  // without a colon still makes progress. A last line without a newline is visited too. Only the
  // first colon splits, so a value may contain colons itself.
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (visit(trim(line.substr(0, colon)), trim(line.substr(colon + 1)))) return;
  }
}

// A model name from the device tree or the firmware tables, without the trailing NULs.
std::optional<std::string> machineModel() {
  // The device tree is tried first, then the DMI table. Going through c_str() ends the view at the
  // first NUL, and a blank name counts as missing, so the next path gets its turn.
  for (const char* path : {"/sys/firmware/devicetree/base/model", "/sys/class/dmi/id/product_name"}) {
    if (auto text = readFile(path)) {
      std::string name(trim(std::string_view(text->c_str())));
      if (!name.empty()) return name;
    }
  }
  return std::nullopt;
}

// The status file is read again on each call, so the figure is current and not cached.
std::optional<std::uint64_t> statusField(std::string_view field) {
  const auto status = readFile("/proc/self/status");
  if (!status) return std::nullopt;
  return SystemInfo::kilobyteField(*status, field);
}

}  // namespace

std::optional<std::string> SystemInfo::cpuModelName(std::string_view cpuinfo) {
  std::optional<std::string> name;
  // Returning false keeps the scan going, so an entry with an empty model name is passed over and
  // the first non-empty one wins.
  forEachField(cpuinfo, [&](std::string_view key, std::string_view value) {
    if (key != "model name" || value.empty()) return false;
    name = std::string(value);
    return true;
  });
  return name;
}

// Returns bytes, although the field is in kB: "VmRSS:  2048 kB" gives 2048 * 1024 = 2097152. The
// first line with a matching key decides. If its number does not parse, is out of range or has
// another unit, the result is empty and no later line is tried.
std::optional<std::uint64_t> SystemInfo::kilobyteField(std::string_view text, std::string_view field) {
  std::optional<std::uint64_t> bytes;
  forEachField(text, [&](std::string_view key, std::string_view value) {
    if (key != field) return false;
    std::uint64_t kilobytes = 0;
    // from_chars skips no leading blanks, so this relies on the value having been trimmed. It
    // leaves ptr just after the digits, where only the unit may follow.
    const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), kilobytes);
    if (ec == std::errc() && trim(std::string_view(ptr, value.data() + value.size() - ptr)) == "kB") {
      bytes = kilobytes * 1024;
    }
    return true;
  });
  return bytes;
}

// Divides by 1024 until the value is below 1024, then prints it with the decimals of its unit:
// 1572864 becomes 1536 KB, then 1.5 MB, and prints as "1.5 MB".
std::string SystemInfo::formatMemory(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} bytes", bytes);
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  // One entry for each unit in kUnits; the two arrays must stay the same length.
  static constexpr int kDecimals[] = {0, 1, 2, 2, 2, 2};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  std::string number = fmt::format("{:.{}f}", value, kDecimals[unit]);
  // Zeros are stripped only after a decimal point, otherwise "10" KB would turn into "1". "16.00"
  // is cut to "16." and then loses the point as well.
  if (number.find('.') != std::string::npos) {
    number.erase(number.find_last_not_of('0') + 1);
    if (number.back() == '.') number.pop_back();
  }
  return number + " " + kUnits[unit];
}

HostFacts SystemInfo::hostFacts() {
  HostFacts facts;
  utsname names{};
  if (::uname(&names) == 0) {
    facts.osRelease = names.release;
    facts.architecture = names.machine;
  }
  if (auto cpuinfo = readFile("/proc/cpuinfo")) facts.cpuModel = cpuModelName(*cpuinfo);
  // The machine model is only a substitute, looked up when cpuinfo names no processor.
  if (!facts.cpuModel) facts.machineModel = machineModel();
  // Processors online now, against those configured on the next line; the summary prints them as
  // "cores=online/configured".
  facts.activeProcessorCount = ::sysconf(_SC_NPROCESSORS_ONLN);
  facts.processorCount = ::sysconf(_SC_NPROCESSORS_CONF);
  if (auto meminfo = readFile("/proc/meminfo")) facts.physicalMemory = kilobyteField(*meminfo, "MemTotal").value_or(0);
  // Linux has no system-wide translation layer a process could ask about.
  facts.translated = false;
  return facts;
}

std::string SystemInfo::summary(const HostFacts& facts) {
  const std::string chip = facts.cpuModel ? *facts.cpuModel : facts.machineModel ? *facts.machineModel : "UnknownChip";
  return fmt::format("Linux {}, arch={}, chip={}, cores={}/{}, mem={}, rosetta={}", facts.osRelease, facts.architecture,
                     chip, facts.activeProcessorCount, facts.processorCount, formatMemory(facts.physicalMemory),
                     facts.translated ? "true" : "false");
}

std::string SystemInfo::summary() { return summary(hostFacts()); }

std::optional<std::uint64_t> SystemInfo::residentMemoryBytes() { return statusField("VmRSS"); }

std::optional<std::uint64_t> SystemInfo::peakResidentMemoryBytes() { return statusField("VmHWM"); }

SystemInfoReporter& SystemInfoReporter::shared() {
  static SystemInfoReporter instance;
  return instance;
}

void SystemInfoReporter::logOnce(const AppLogger& logger) {
  std::lock_guard lock(mutex_);
  if (didLog_) return;
  // The flag is set before logging and under the lock, so of several threads only the first one
  // writes the line, to its own logger. If building the summary throws, it is not tried again.
  didLog_ = true;
  logger.log(AppLogger::Level::info, "Host environment: " + SystemInfo::summary());
}

}  // namespace vocalith
