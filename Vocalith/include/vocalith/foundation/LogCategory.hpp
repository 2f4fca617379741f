// The logging vocabulary of the speech package: the subsystems, the category
// of every component, and the labels of the queues that components create.
// Components take their names from here instead of spelling them.
#pragma once

#include <string_view>

namespace vocalith {

struct LogSubsystem {
  // Every package logger unless said otherwise (AppLogger's default subsystem).
  static constexpr std::string_view package = "com.vocalithlabs";
  // The speech-synthesis components: grapheme-to-phoneme models, vocabulary,
  // lexicon, chunker and model stores.
  static constexpr std::string_view speechSynthesis = "com.vocalith.tts";
  // Plain process-log loggers without a standard-error line (text normaliser, Qwen3 recognizer).
  static constexpr std::string_view plain = "Vocalith";
};

struct LogCategory {
  // Categories named after the component's type.
  static constexpr std::string_view vocabularyRescorer = "VocabularyRescorer";
  static constexpr std::string_view ctcKeywordSpotter = "CtcKeywordSpotter";
  static constexpr std::string_view ctcModels = "CtcModels";
  static constexpr std::string_view ctcJaModels = "CtcJaModels";
  static constexpr std::string_view ctcZhCnModels = "CtcZhCnModels";
  static constexpr std::string_view arpaLanguageModel = "ARPALanguageModel";
  static constexpr std::string_view asrModels = "AsrModels";
  static constexpr std::string_view chunkProcessor = "ChunkProcessor";
  static constexpr std::string_view audioConverter = "AudioConverter";
  static constexpr std::string_view audioSourceFactory = "AudioSourceFactory";
  static constexpr std::string_view downloadUtils = "DownloadUtils";
  static constexpr std::string_view modelRegistry = "ModelRegistry";
  static constexpr std::string_view tdtJaManager = "TdtJaManager";
  static constexpr std::string_view tdtJaModels = "TdtJaModels";
  static constexpr std::string_view speakerManager = "SpeakerManager";
  static constexpr std::string_view speakerUtilities = "SpeakerUtilities";
  static constexpr std::string_view diarizerModels = "DiarizerModels";
  static constexpr std::string_view embeddingExtractor = "EmbeddingExtractor";
  static constexpr std::string_view lseendDiarizer = "LSEENDDiarizer";
  static constexpr std::string_view lseendModelDescriptor = "LSEENDModelDescriptor";
  static constexpr std::string_view offlineDiarizerModels = "OfflineDiarizerModels";
  static constexpr std::string_view offlineReconstruction = "OfflineReconstruction";
  static constexpr std::string_view sortformerModels = "SortformerModels";
  static constexpr std::string_view sortformerStateUpdater = "SortformerStateUpdater";
  static constexpr std::string_view kokoroTtsManager = "KokoroTtsManager";
  static constexpr std::string_view kokoroSynthesizer = "KokoroSynthesizer";
  static constexpr std::string_view ttsModels = "TtsModels";
  static constexpr std::string_view ttsResourceDownloader = "TtsResourceDownloader";
  static constexpr std::string_view pocketTtsManager = "PocketTtsManager";
  static constexpr std::string_view pocketTtsSession = "PocketTtsSession";
  static constexpr std::string_view pocketTtsSynthesizer = "PocketTtsSynthesizer";
  static constexpr std::string_view pocketTtsVoiceCloner = "PocketTtsVoiceCloner";
  static constexpr std::string_view pocketTtsConstantsLoader = "PocketTtsConstantsLoader";
  static constexpr std::string_view pocketTtsResourceDownloader = "PocketTtsResourceDownloader";
  static constexpr std::string_view vadManager = "VadManager";

  // Categories that differ from the type name.
  static constexpr std::string_view asrManager = "ASR";  // AsrManager
  static constexpr std::string_view tdtDecoder = "TDT";  // the token-and-duration decoder
  static constexpr std::string_view slidingWindowAsrManager = "SlidingWindowASR";
  static constexpr std::string_view slidingWindowAsrSession = "SlidingWindowSession";
  static constexpr std::string_view streamingEouAsrManager = "StreamingEOU";
  static constexpr std::string_view streamingNemotronAsrManager = "NemotronStreaming";
  static constexpr std::string_view customVocabulary = "CustomVocabulary";  // loading a custom vocabulary
  static constexpr std::string_view diarizerManager = "Diarizer";
  static constexpr std::string_view segmentationProcessor = "Segmentation";
  static constexpr std::string_view lseendInferenceHelper = "LSEENDInference";
  static constexpr std::string_view offlineDiarizerManager = "OfflineDiarizer";
  static constexpr std::string_view pldaTransform = "OfflinePLDA";
  static constexpr std::string_view ahcClustering = "OfflineAHC";
  static constexpr std::string_view vbxClustering = "OfflineVBx";
  static constexpr std::string_view offlineEmbeddingExtractor = "OfflineEmbedding";
  static constexpr std::string_view offlineSegmentationProcessor = "OfflineSegmentation";
  static constexpr std::string_view kMeansClustering = "KMeansClustering";                // a static logger
  static constexpr std::string_view speakerCountConstraints = "SpeakerCountConstraints";  // a static logger
  static constexpr std::string_view sortformerDiarizer = "SortformerDiarizerPipeline";

  // Under LogSubsystem::speechSynthesis.
  static constexpr std::string_view multilingualG2PModel = "MultilingualG2PModel";
  static constexpr std::string_view g2pModel = "G2PModel";
  static constexpr std::string_view kokoroVocabulary = "KokoroVocabulary";
  static constexpr std::string_view kokoroModelCache = "KokoroModelCache";
  static constexpr std::string_view lexiconAssetManager = "LexiconAssetManager";
  static constexpr std::string_view kokoroChunker = "KokoroChunker";
  static constexpr std::string_view pocketTtsModelStore = "PocketTtsModelStore";

  // Plain loggers under LogSubsystem::plain.
  static constexpr std::string_view textNormalizer = "ITN";
  static constexpr std::string_view qwen3AsrManager = "Qwen3AsrManager";
  static constexpr std::string_view qwen3AsrModels = "Qwen3AsrModels";
  static constexpr std::string_view qwen3StreamingManager = "Qwen3StreamingManager";
};

// Labels of the work queues (threads or strands) that components own.
struct QueueLabel {
  static constexpr std::string_view speakerManager = "speaker.manager.queue";  // concurrent
  static constexpr std::string_view diarizerSpeaker =
      "Vocalith.Diarization.DiarizerSpeaker";                                                 // serial, one per speaker
  static constexpr std::string_view diarizerTimeline = "Vocalith.Diarizer.DiarizerTimeline";  // serial
  static constexpr std::string_view audioStream = "Vocalith.AudioStream.queue";               // concurrent
};

}  // namespace vocalith
