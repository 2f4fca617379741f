// What the commands that run models share: a models folder given by hand
// (read as it is, never filled from the hub), the batch recognizer's v3
// models, custom vocabularies with their CTC token ids, and a recording fed
// in 100 ms buffers as if it were live.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>

#include "CommandLine.hpp"
#include "support/function_ref.hpp"
#include "vocalith/asr/AsrModels.hpp"
#include "vocalith/audio/AudioPcmBuffer.hpp"
#include "vocalith/vocabulary/CustomVocabulary.hpp"

namespace vocalith_tool {

// The first of the folders for which `holds` is true.
std::optional<std::filesystem::path> firstHolding(std::initializer_list<std::filesystem::path> folders,
                                                  support::function_ref<bool(const std::filesystem::path&)> holds);

// The v3 models: from the folder given by hand (DIR itself when it is named
// like the v3 folder, else the v3 folder inside it), or from the cache,
// downloaded when missing, with progress on `progress`.
vocalith::AsrModels loadV3Models(const std::optional<std::filesystem::path>& given, ProgressLine& progress);

// A custom vocabulary file: JSON (.json) or a plain-text term list.
vocalith::CustomVocabularyContext readVocabulary(const std::filesystem::path& file,
                                                 std::vector<std::string>* warnings = nullptr);
// The vocabulary with CTC token ids, from the tokenizer in the folder, for
// the terms that have none.
vocalith::CustomVocabularyContext withCtcTokens(const vocalith::CustomVocabularyContext& vocabulary,
                                                const std::filesystem::path& tokenizerFolder);

// 16 kHz mono samples in buffers of 100 ms (the last one shorter).
void forEachBuffer(std::span<const float> samples, support::function_ref<void(vocalith::AudioPcmBuffer)> take);

}  // namespace vocalith_tool
