// The contract check on first use: a client program run against a libgarrul_ffi.so whose
// checksum of one operation differs stops with one line naming the operation and both values.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>

#include "garrul_ffi.h"

namespace {

TEST(ContractCheck, AWrongChecksumStopsTheClientProgramWithOneLine) {
  ASSERT_TRUE(std::filesystem::exists(GARRUL_CONTRACT_STUB_DIR "/libgarrul_ffi.so.0"));
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  char expected[256];
  std::snprintf(expected, sizeof expected,
                "^libgarrul_ffi contract mismatch: garrul_ffi_checksum_method_nativesession_send is 0x%04x in the "
                "library, 0x%04x in this program\n$",
                GARRUL_FFI_CHECKSUM_method_nativesession_send ^ 0x0101, GARRUL_FFI_CHECKSUM_method_nativesession_send);
  EXPECT_EXIT(
      {
        ::setenv("LD_LIBRARY_PATH", GARRUL_CONTRACT_STUB_DIR, 1);
        ::execl(GARRUL_CLIENT_TOOL, "garrul-client", "--mock", "hello", static_cast<char*>(nullptr));
        std::_Exit(127);
      },
      ::testing::KilledBySignal(SIGABRT), expected);
}

}  // namespace
