// The BPE tokenizer against the npm package @huggingface/tokenizers, run by
// node, on one tokenizer.json in the published format: a BPE model, a
// Lowercase + NFKC normaliser and a Metaspace pre-tokeniser.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "support/RunProcess.hpp"
#include "vocabulary/NodePeer.hpp"
#include "vocabulary/VocabularyFixtures.hpp"
#include "vocalith/vocabulary/BpeTokenizer.hpp"

using namespace vocalith;
using namespace vocalith::vocabtest;

namespace {

// Reads the tokenizer file and a word list, prints each word's ids as one
// space-separated line.
constexpr const char* kScript = R"js(
const fs = require("fs");
const { Tokenizer } = require(process.argv[2]);
const tokenizer = new Tokenizer(JSON.parse(fs.readFileSync(process.argv[3], "utf8")), {});
const words = fs.readFileSync(process.argv[4], "utf8").split("\n").filter((w) => w.length > 0);
for (const word of words) {
  console.log(tokenizer.encode(word, { add_special_tokens: false }).ids.join(" "));
}
)js";

}  // namespace

TEST(TokenizerPeer, LowerCaseWordsEncodeToTheSameIds) {
  const auto node = nodeProgram();
  if (!node) GTEST_SKIP() << "node is not installed (scripts/setup installs it)";
  const auto package = tokenizersPackage();
  if (!package) {
    GTEST_SKIP() << "@huggingface/tokenizers is not installed under " << peersFolder().string()
                 << " (scripts/setup installs it)";
  }

  const auto folder = scratchRoot() / "peer";
  writeFile(folder / "tokenizer.json", fx::tokenizerJson(fx::defaultModel()));
  writeFile(folder / "encode.js", kScript);
  // The words the vocabulary was learned from, words it never saw, and
  // characters it lacks.
  std::vector<std::string> words = fx::corpus();
  for (const char* extra : {"gradiant", "zebra", "quixotic", "don't", "x", "aaaaaaa", "mississippi", "na\u00efve",
                            "caf\u00e9", "stra\u00dfe", "r2d2", "hello world", "machine learning model"}) {
    words.emplace_back(extra);
  }
  std::string list;
  for (const auto& w : words) list += w + "\n";
  writeFile(folder / "words.txt", list);

  const auto result = testsupport::runProcess({node->string(), (folder / "encode.js").string(), package->string(),
                                               (folder / "tokenizer.json").string(), (folder / "words.txt").string()},
                                              folder);
  ASSERT_EQ(result.status, 0) << result.err;

  const auto tokenizer = BpeTokenizer::load(folder);
  std::istringstream lines(result.out);
  std::string line;
  std::size_t compared = 0;
  for (const auto& word : words) {
    ASSERT_TRUE(std::getline(lines, line)) << "no output for " << word;
    std::vector<std::int64_t> peer;
    std::istringstream ids(line);
    for (std::int64_t id; ids >> id;) peer.push_back(id);
    EXPECT_EQ(tokenizer->encode(word), peer) << word;
    ++compared;
  }
  EXPECT_EQ(compared, words.size());
}
