// The streaming recognizers' token-id-to-text table, read from a JSON object
// whose keys are token ids in decimal and whose values are the token pieces
// ("vocab.json", "tokenizer.json"). Immutable after construction: one
// instance may be read from any number of threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace vocalith::streaming {

class Tokenizer {
 public:
  // Throws ModelFileError when the file cannot be read, and DecodingError
  // when it is not JSON or not an object whose values are all texts (the
  // error names the first key whose value is not).
  explicit Tokenizer(const std::filesystem::path& vocabPath);

  // The file's object as read.
  const std::map<std::string, std::string>& vocab() const { return vocab_; }
  // Ids of the keys that are base-10 integers ("+7" and "007" count as 7;
  // " 7" and "7a" do not). Where several keys name one id, the first key in
  // the file's order wins.
  const std::unordered_map<std::int64_t, std::string>& idToToken() const { return idToToken_; }

  // The pieces of the ids in order (unknown ids skipped), each U+2581 as a
  // space, spaces and tabs trimmed at both ends (line breaks stay).
  std::string decode(const std::vector<std::int64_t>& tokenIds) const;

 private:
  std::map<std::string, std::string> vocab_;
  std::unordered_map<std::int64_t, std::string> idToToken_;
};

}  // namespace vocalith::streaming
