// A one-line description of the host, logged once per process before models
// are loaded, and probes of the process's resident memory.
//
// The facts come from Linux: uname for the kernel release and the machine
// architecture, /proc/cpuinfo for the processor model, /proc/meminfo for the
// physical memory and /proc/self/status for the resident memory.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vocalith/foundation/AppLogger.hpp"

namespace vocalith {

struct HostFacts {
  std::string osRelease;                    // the kernel release
  std::string architecture;                 // the machine architecture ("x86_64", "aarch64")
  std::optional<std::string> cpuModel;      // the processor's model name
  std::optional<std::string> machineModel;  // the board or product name, when the processor has no model name
  long activeProcessorCount = 0;
  long processorCount = 0;
  std::uint64_t physicalMemory = 0;  // bytes
  bool translated = false;           // the process runs under binary translation
};

struct SystemInfo {
  // "Linux <release>, arch=<arch>, chip=<chip>, cores=<active>/<all>,
  // mem=<memory>, rosetta=<true|false>".
  static std::string summary();
  static std::string summary(const HostFacts& facts);
  static HostFacts hostFacts();

  // The process's current and peak resident memory in bytes; none when unreadable.
  static std::optional<std::uint64_t> residentMemoryBytes();
  static std::optional<std::uint64_t> peakResidentMemoryBytes();

  // A byte count in units of 1024 ("16 GB", "15.62 GB", "512 MB").
  static std::string formatMemory(std::uint64_t bytes);

  // The text of the first "model name" line of /proc/cpuinfo text.
  static std::optional<std::string> cpuModelName(std::string_view cpuinfo);
  // A "<field>: <n> kB" line of /proc/meminfo or /proc/self/status text, in bytes.
  static std::optional<std::uint64_t> kilobyteField(std::string_view text, std::string_view field);
};

// Logs the host line once per process, whoever asks first.
class SystemInfoReporter {
 public:
  static SystemInfoReporter& shared();

  // Logs "Host environment: " and the host line at info level through the
  // logger, unless that happened before in this process.
  void logOnce(const AppLogger& logger);

 private:
  SystemInfoReporter() = default;
  std::mutex mutex_;
  bool didLog_ = false;
};

}  // namespace vocalith
