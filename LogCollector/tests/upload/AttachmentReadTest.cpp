/*
 * Fills a temporary directory with a small JSON file, two files around the size limit and a pipe,
 * then checks what readAttachment returns for each, or the reason it leaves in whyNot.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "logcollector/Attachments.hpp"

using namespace logcollector;
namespace fs = std::filesystem;

TEST(ReadAttachment, RegularFilesUpToTheLimitOnly) {
  const fs::path dir = fs::temp_directory_path() / ("logcollector-attach-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "Trace.JSON") << R"({"a":1})";
  // Sparse files: their size without writing it.
  fs::resize_file((std::ofstream(dir / "exact.bin"), dir / "exact.bin"), kMaxAttachmentBytes);
  // The left side of the comma creates the file, which resize_file needs to exist. One byte over
  // the limit is the smallest size that must be refused.
  fs::resize_file((std::ofstream(dir / "over.bin"), dir / "over.bin"), kMaxAttachmentBytes + 1);
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);  // no writer: a blocking read would hang

  std::string whyNot;
  auto json = readAttachment(dir / "Trace.JSON", whyNot);
  ASSERT_TRUE(json) << whyNot;
  EXPECT_EQ(json->filename, "Trace.JSON");
  EXPECT_EQ(json->contentType, "application/json");
  EXPECT_EQ(std::string(json->bytes.begin(), json->bytes.end()), R"({"a":1})");

  auto exact = readAttachment(dir / "exact.bin", whyNot);
  ASSERT_TRUE(exact) << whyNot;
  EXPECT_EQ(exact->bytes.size(), static_cast<std::size_t>(kMaxAttachmentBytes));
  EXPECT_EQ(exact->contentType, "application/octet-stream");

  // The limit in the message is 50 * 1024 * 1024 = 52428800, and over.bin has 52428801 bytes.
  // /dev/zero has no end, so it has to be refused by its type before any read to the end.
  for (const auto& [path, reason] :
       std::vector<std::pair<fs::path, std::string>>{{dir / "over.bin", "larger than 52428800 bytes"},
                                                     {dir / "pipe", "not a regular file"},
                                                     {"/dev/zero", "not a regular file"},
                                                     {dir / "gone.txt", "No such file or directory"}}) {
    // Cleared so that a reason left by the previous path cannot pass for this one's.
    whyNot.clear();
    EXPECT_FALSE(readAttachment(path, whyNot)) << path;
    EXPECT_EQ(whyNot, reason) << path;
  }
  fs::remove_all(dir);
}
