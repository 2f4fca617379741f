/*
 * Checks when the model store loads, what it keeps after a failure and what it fetches. One load
 * brings in four models and then the constants, while voices and the encoder come on request.
 * Accessors do not load anything themselves: they throw until the matching load has succeeded. The
 * tests tell real work from reuse by the log lines and by the loopback hub's request list, so the
 * log is reset where just later work should count.
 */
#include <gtest/gtest.h>

#include "mlrt/BundleWriter.hpp"
#include "tts/kokoro/KokoroTestSupport.hpp"
#include "vocalith/tts/pocket/PocketTTSError.hpp"
#include "vocalith/tts/pocket/PocketTtsModelStore.hpp"

namespace fs = std::filesystem;

namespace vocalith {
namespace {

using LoadError = PocketTtsConstantsLoader::LoadError;

class PocketTtsModelStoreTest : public kokorotest::KokoroTest {
 protected:
  fs::path repository() const { return root_ / "cache" / "vocalith" / "Models" / "pocket-tts"; }
  fs::path hubPocket() const { return root_ / "hub" / "Vocalithlabs" / "pocket-tts-coreml"; }

  // A loadable bundle (its inputs and outputs do not matter to the store).
  static void bundle(const fs::path& path) {
    mlrt::BundleWriter w;
    auto x = w.input("x", mlrt::ScalarType::fp32, {1, 4});
    w.output(w.op("mul", {{"x", x}, {"y", 2.0f}}, "y"));
    w.write(path);
  }
  // A tokenizer model of one piece, "a".
  static std::string tokenizerModel() {
    // The length is given because the bytes contain zeros, at which a plain C string would end.
    // The literal is split around "a" because that letter is also a hex digit and would be taken
    // into the escape before it.
    return std::string(
        "\x0A\x08\x0A\x01"
        "a"
        "\x15\x00\x00\x80\xBF",
        10);
  }
  // Writes what a load needs, plus the encoder and one voice. Without `tokenizer` the models still
  // load but the constants cannot.
  void writeRepository(const fs::path& folder, bool tokenizer = true) {
    for (const char* name : {"cond_step", "flowlm_step", "flow_decoder", "mimi_decoder_v2", "mimi_encoder"}) {
      bundle(folder / (std::string(name) + ".mlmodelc"));
    }
    writeFile(folder / "constants_bin" / "bos_emb.bin", std::string(32 * 4, '\0'));
    // The loader checks the number of floats, so the right length filled with zeros will do.
    writeFile(folder / "constants_bin" / "text_embed_table.bin", std::string(4097024 * 4, '\0'));
    if (tokenizer) writeFile(folder / "constants_bin" / "tokenizer.model", tokenizerModel());
    // 4096 bytes are one row of 1024 floats, hence the promptLength of 1 in the tests.
    writeFile(folder / "constants_bin" / "alba_audio_prompt.bin", std::string(4096, '\0'));
  }
  // Returns the error text of an accessor that throws PocketTTSError, or "present" when it
  // returns. Other exceptions pass through, so a loader error is not mistaken for a missing model.
  static std::string missing(const std::function<void()>& body) {
    try {
      body();
    } catch (const PocketTTSError& e) {
      return e.description();
    }
    return "present";
  }
};

TEST_F(PocketTtsModelStoreTest, LoadsOnceWithItsLogLines) {
  auto& hub = startHub();
  // The repository is complete in the cache, so the hub must see no request during the whole test.
  writeRepository(repository());
  PocketTtsModelStore store;
  EXPECT_FALSE(store.isMimiEncoderAvailable());  // the encoder lies there, the folder is not known yet
  EXPECT_EQ(missing([&] { store.condStep(); }), "PocketTTS cond_step model not loaded");
  EXPECT_EQ(missing([&] { store.voiceData("alba"); }), "PocketTTS repository not loaded");
  store.loadIfNeeded();
  auto lines = messages("PocketTtsModelStore");
  // Seven lines: the start, one for each of four models, the total and the constants. The encoder
  // has none, as it is not loaded here.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5),
            (std::vector<std::string>{"Loading PocketTTS CoreML models...", "Loaded cond_step.mlmodelc",
                                      "Loaded flowlm_step.mlmodelc", "Loaded flow_decoder.mlmodelc",
                                      "Loaded mimi_decoder_v2.mlmodelc"}));
  // The line ends with the time taken, so just its beginning can be compared.
  EXPECT_TRUE(lines[5].starts_with("All PocketTTS models loaded in "));
  EXPECT_EQ(lines[6], "PocketTTS constants loaded");
  EXPECT_EQ(messages("PocketTtsResourceDownloader"), std::vector<std::string>{"PocketTTS models found in cache"});
  EXPECT_TRUE(store.mimiDecoder());
  EXPECT_EQ(store.constants()->bosEmbedding.size(), 32u);
  EXPECT_TRUE(store.isMimiEncoderAvailable());

  log_->reset();
  // A second load has nothing left to do: no log line and no request.
  store.loadIfNeeded();
  EXPECT_TRUE(messages("").empty());
  EXPECT_TRUE(hub.requests().empty());

  // Voices are cached under the name as given.
  EXPECT_EQ(store.voiceData("alba").promptLength, 1);
  store.voiceData("alba");
  store.voiceData("alba.");
  lines = messages("PocketTtsConstantsLoader");
  // Three calls but two reads. The second "alba" comes from the cache; "alba." is another key,
  // though its cleaned name leads to the same file and the same log line.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Loaded PocketTTS voice 'alba' conditioning data"), 2);
  // Available means that the encoder's folder is there. It still has to be loaded by a call of its
  // own.
  EXPECT_EQ(missing([&] { store.mimiEncoder(); }), "Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first.");
}

TEST_F(PocketTtsModelStoreTest, ADamagedModelStoresNoneAndMissingConstantsAreRetried) {
  startHub();
  writeRepository(repository(), false);
  // The damaged bundle is the third of the four in loading order, so cond_step and flowlm_step
  // have been read by the time the load fails.
  writeFile(repository() / "flow_decoder.mlmodelc" / "model.mil", "not a program");
  PocketTtsModelStore store;
  EXPECT_ANY_THROW(store.loadIfNeeded());
  // Models are stored together or not at all: cond_step loaded well but must not be kept from a
  // failed round.
  EXPECT_EQ(missing([&] { store.condStep(); }), "PocketTTS cond_step model not loaded");
  // The folder is kept in spite of the failure.
  EXPECT_EQ(store.repositoryDirectory(), repository());

  bundle(repository() / "flow_decoder.mlmodelc");
  try {
    store.loadIfNeeded();
    ADD_FAILURE();
  } catch (const LoadError& e) {
    EXPECT_EQ(e.kind(), LoadError::Kind::fileNotFound);
    EXPECT_EQ(e.name(), "tokenizer.model");
  }
  // The models now stay, although the same call threw for the constants. The two parts are stored
  // separately.
  EXPECT_TRUE(store.condStep());
  // The next call tries the constants again instead of reporting success.
  EXPECT_THROW(store.loadIfNeeded(), LoadError);
  EXPECT_EQ(missing([&] { store.constants(); }), "PocketTTS constants not loaded");
  writeFile(repository() / "constants_bin" / "tokenizer.model", tokenizerModel());
  // Resets the log so that the last loop can show that the retry reads just the constants and
  // leaves the four stored models alone.
  log_->reset();
  store.loadIfNeeded();
  EXPECT_TRUE(store.constants());
  for (const std::string& line : messages("PocketTtsModelStore")) EXPECT_FALSE(line.starts_with("Loaded "));
}

TEST_F(PocketTtsModelStoreTest, TheEncoderComesOnlyWhenAskedForAndFixesTheRepository) {
  auto& hub = startHub();
  // The files lie on the hub and not in the cache, so the request counts show what each store asks
  // for.
  writeRepository(hubPocket());
  PocketTtsModelStore store;
  store.loadIfNeeded();
  EXPECT_EQ(hub.requestCount("/Vocalithlabs/pocket-tts-coreml/resolve/main/mimi_encoder.mlmodelc/model.mil"), 0u);
  EXPECT_FALSE(fs::exists(repository() / "mimi_encoder.mlmodelc"));

  // A second store on the same cache, on which loadIfNeeded() is not called. Loading the encoder
  // must set the repository folder as well, or voiceData() below would fail with "PocketTTS
  // repository not loaded".
  PocketTtsModelStore other;
  other.loadMimiEncoderIfNeeded();
  EXPECT_TRUE(other.mimiEncoder());
  EXPECT_EQ(other.voiceData("alba").promptLength, 1);
  EXPECT_EQ(hub.requestCount("/Vocalithlabs/pocket-tts-coreml/resolve/main/mimi_encoder.mlmodelc/model.mil"), 1u);
  const auto lines = messages("PocketTtsModelStore");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Loading Mimi encoder for voice cloning..."), lines.end());
}

}  // namespace
}  // namespace vocalith
