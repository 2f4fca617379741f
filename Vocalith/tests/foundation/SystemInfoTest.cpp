/*
 * Checks the one-line description of the host, the parsing of /proc texts behind such facts, the
 * memory probes and the once-only logging of that line. Most tests pass in fixed facts or texts,
 * so they give the same result on any machine; the rest look at the real host and can only check
 * layout or ordering. The logging test replaces the process-wide log configuration and puts the
 * default back at the end.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>
#include <vector>

#include "unilog/Log.hpp"
#include "vocalith/foundation/SystemInfo.hpp"

using vocalith::HostFacts;
using vocalith::SystemInfo;

TEST(SystemInfo, HostLineLayout) {
  HostFacts facts;
  facts.osRelease = "6.1.0-18-amd64";
  facts.architecture = "x86_64";
  facts.cpuModel = "AMD EPYC 7B13";
  // Active and total counts differ on purpose, so that swapping them in "cores=6/8" would be
  // noticed.
  facts.activeProcessorCount = 6;
  facts.processorCount = 8;
  facts.physicalMemory = 16ull << 30;
  EXPECT_EQ(SystemInfo::summary(facts),
            "Linux 6.1.0-18-amd64, arch=x86_64, chip=AMD EPYC 7B13, cores=6/8, mem=16 GB, rosetta=false");

  // The chip text has a fallback order: CPU model, then machine model, then "UnknownChip".
  // Clearing one field after the other walks through it.
  facts.cpuModel.reset();
  facts.machineModel = "Raspberry Pi 5 Model B Rev 1.0";
  facts.translated = true;
  EXPECT_EQ(SystemInfo::summary(facts),
            "Linux 6.1.0-18-amd64, arch=x86_64, chip=Raspberry Pi 5 Model B Rev 1.0, "
            "cores=6/8, mem=16 GB, rosetta=true");
  facts.machineModel.reset();
  EXPECT_NE(SystemInfo::summary(facts).find(", chip=UnknownChip, "), std::string::npos);
}

TEST(SystemInfo, HostLineOfThisMachine) {
  // Only the shape can be fixed here, as the values depend on the machine. The chip part excludes
  // commas because a comma separates the fields.
  const std::regex layout(
      R"(^Linux \S+, arch=\S+, chip=[^,]+, cores=\d+/\d+, mem=\d+(\.\d+)? [KMGTPE]B, rosetta=false$)");
  const std::string line = SystemInfo::summary();
  EXPECT_TRUE(std::regex_match(line, layout)) << line;
}

// The number of decimals grows with the unit: none for KB, up to one for MB, up to two for GB,
// with trailing zeros dropped. So 1536 bytes is 1.5 KB and prints as "2 KB", 1.5 MB keeps its
// decimal, and 16686817280 / 1024^3 is about 15.541 and prints as "15.54 GB".
TEST(SystemInfo, MemoryInUnitsOf1024) {
  const struct {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 bytes"},           {1023, "1023 bytes"},         {1024, "1 KB"},         {1536, "2 KB"},
      {512ull << 20, "512 MB"}, {(3ull << 20) / 2, "1.5 MB"}, {16ull << 30, "16 GB"}, {16'686'817'280ull, "15.54 GB"},
      {2ull << 40, "2 TB"}};
  for (const auto& c : cases) EXPECT_EQ(SystemInfo::formatMemory(c.bytes), c.text) << c.bytes;
}

TEST(SystemInfo, ProcTextParsing) {
  const char* cpuinfo =
      "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) CPU @ 2.20GHz\nflags\t\t: fpu\n\n"
      "processor\t: 1\nmodel name\t: Other\n";
  // The first "model name" line wins; the second processor's "Other" is ignored.
  EXPECT_EQ(SystemInfo::cpuModelName(cpuinfo), "Intel(R) Xeon(R) CPU @ 2.20GHz");
  // Some processors' cpuinfo has no such line, which must give nullopt and not an empty name.
  EXPECT_EQ(SystemInfo::cpuModelName("processor\t: 0\nCPU implementer\t: 0x41\n"), std::nullopt);
  EXPECT_EQ(SystemInfo::cpuModelName(""), std::nullopt);

  const char* meminfo = "MemTotal:       16310940 kB\nMemFree:         1234 kB\n";
  // The field is given in kB and returned in bytes, hence the factor 1024.
  EXPECT_EQ(SystemInfo::kilobyteField(meminfo, "MemTotal"), 16310940ull * 1024);
  const char* status = "Name:\tx\nVmHWM:\t   20480 kB\nVmRSS:\t   10240 kB\n";
  EXPECT_EQ(SystemInfo::kilobyteField(status, "VmRSS"), 10240ull * 1024);
  EXPECT_EQ(SystemInfo::kilobyteField(status, "VmHWM"), 20480ull * 1024);
  EXPECT_EQ(SystemInfo::kilobyteField(status, "VmSwap"), std::nullopt);
  // A value that is not a number, or a unit other than kB as in the line below, gives nullopt
  // instead of a wrong size.
  EXPECT_EQ(SystemInfo::kilobyteField("VmRSS:\tlots kB\n", "VmRSS"), std::nullopt);
  EXPECT_EQ(SystemInfo::kilobyteField("VmRSS:\t12 MB\n", "VmRSS"), std::nullopt);
}

TEST(SystemInfo, ResidentMemoryProbes) {
  // Filling the 32 MiB with ones writes to the pages, so they count as resident and not merely
  // reserved.
  std::vector<char> touched(32 << 20, 1);  // make the peak at least this large
  // Current is read before peak on purpose: the peak does not fall, so memory gained between the
  // two calls cannot break the comparison below.
  const auto current = SystemInfo::residentMemoryBytes();
  const auto peak = SystemInfo::peakResidentMemoryBytes();
  ASSERT_TRUE(current && peak);
  EXPECT_GT(*current, 0u);
  EXPECT_GE(*peak, *current);
  EXPECT_GE(*peak, touched.size());
}

TEST(SystemInfoReporter, ConcurrentCallersLogTheHostLineOnce) {
  const auto dir = std::filesystem::temp_directory_path() / ("host-log-" + std::to_string(::getpid()));
  unilog::Config config;
  config.directory = dir;
  config.journal = false;
  unilog::configure(config);
  const auto since = unilog::Clock::now();
  const vocalith::AppLogger logger("AsrModels");
  std::vector<std::thread> threads;
  for (int i = 0; i < 10; ++i) {
    // The threads capture logger by reference, which holds because they are all joined before it
    // goes out of scope.
    threads.emplace_back([&] { vocalith::SystemInfoReporter::shared().logOnce(logger); });
  }
  for (auto& t : threads) t.join();
  // One more call after the race: 11 calls in total must leave a single line. The reporter is
  // shared by the whole process, so an earlier logOnce elsewhere in it would make the count 0.
  vocalith::SystemInfoReporter::shared().logOnce(logger);
  int lines = 0;
  for (const auto& e : unilog::readProcessEntries(since)) {
    // rfind with position 0 can match only at the start, so this is a prefix test.
    if (e.message.rfind("Host environment: Linux ", 0) == 0) {
      ++lines;
      EXPECT_EQ(e.level, unilog::Level::Info);
      EXPECT_EQ(e.category, "AsrModels");
    }
  }
  EXPECT_EQ(lines, 1);
  unilog::configure(unilog::defaultConfig());
  std::filesystem::remove_all(dir);
}
