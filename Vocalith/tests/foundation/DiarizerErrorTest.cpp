#include <gtest/gtest.h>

#include "vocalith/foundation/DiarizerError.hpp"

using vocalith::DiarizerError;
using Kind = DiarizerError::Kind;

TEST(DiarizerError, EveryCaseHasItsText) {
  const struct {
    DiarizerError error;
    Kind kind;
    const char* text;
  } cases[] = {
      {DiarizerError::processingFailed("Missing segments output from segmentation model"), Kind::processingFailed,
       "Processing failed: Missing segments output from segmentation model"},
      {DiarizerError::processingFailed(""), Kind::processingFailed, "Processing failed: "},
      {DiarizerError::notInitialized(), Kind::notInitialized,
       "Diarization system not initialized. Call initialize() first."},
      {DiarizerError::modelDownloadFailed(), Kind::modelDownloadFailed, "Failed to download required models."},
      {DiarizerError::modelCompilationFailed(), Kind::modelCompilationFailed, "Failed to compile CoreML models."},
      {DiarizerError::embeddingExtractionFailed(), Kind::embeddingExtractionFailed,
       "Failed to extract speaker embedding from audio."},
      {DiarizerError::invalidAudioData(), Kind::invalidAudioData, "Invalid audio data provided."},
      {DiarizerError::memoryAllocationFailed(), Kind::memoryAllocationFailed, "Failed to allocate ANE-aligned memory."},
      {DiarizerError::invalidArrayBounds(), Kind::invalidArrayBounds, "Array bounds exceeded for zero-copy view."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.description(), c.text);
    EXPECT_STREQ(c.error.what(), c.text);
  }
}

TEST(DiarizerError, IsCaughtAsTheCommonVocalithError) {
  try {
    throw DiarizerError::processingFailed("x");
  } catch (const vocalith::Error& e) {
    EXPECT_STREQ(e.what(), "Processing failed: x");
  }
}
