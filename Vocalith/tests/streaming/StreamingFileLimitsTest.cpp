// The streaming recognizers' metadata and vocabulary files are read whole
// only when they are regular files within their limit: a FIFO, a link to
// /dev/zero or a file over the limit is an error that names the file, at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "StreamingTestSupport.hpp"
#include "support/HostileFiles.hpp"
#include "vocalith/streaming/NemotronStreamingConfig.hpp"
#include "vocalith/streaming/Tokenizer.hpp"

namespace fs = std::filesystem;
using namespace vocalith;
using namespace vocalith::testsupport;
using namespace vocalith::streamingtest;
using vocalith::streaming::Tokenizer;

TEST(StreamingFileLimits, HostileFilesAreRefusedAtOnceNamingThem) {
  TempFolder dir;
  const HostileReader readers[] = {
      {"Nemotron metadata", dir / "metadata.json", 16u << 20,
       [&] { NemotronStreamingConfig::fromMetadata(dir / "metadata.json"); }},
      {"id-to-text table", dir / "vocab.json", 16u << 20, [&] { Tokenizer tokenizer(dir / "vocab.json"); }},
  };
  expectEachRefusesHostileFilesNamingThem(readers);
}
