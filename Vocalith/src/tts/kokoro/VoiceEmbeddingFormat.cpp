#include "tts/kokoro/VoiceEmbeddingFormat.hpp"

#include <cmath>
#include <deque>
#include <istream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vocalith/tts/kokoro/KokoroSynthesizer.hpp"

namespace vocalith {
namespace {

using Json = nlohmann::json;
using Content = KokoroSynthesizer::VoiceFileContent;

// Keeps the numeric arrays of a voice file as its text is parsed: the top
// level's, or its members'. Anything nested deeper is passed over, and an
// array stops being kept at its first element that is no number.
class VoiceFileReader {
 public:
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  template <typename Input>
  Content read(Input&& input) {
    if (!Json::sax_parse(std::forward<Input>(input), this)) throw std::runtime_error(error_);
    return std::move(content_);
  }

  bool null() { return other(); }
  bool boolean(bool) { return other(); }
  bool number_integer(Json::number_integer_t value) { return number(static_cast<double>(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return number(static_cast<double>(value)); }
  bool number_float(Json::number_float_t value, const string_t&) { return number(value); }
  bool string(string_t&) { return other(); }
  bool binary(binary_t&) { return other(); }
  bool start_object(std::size_t) { return open(false); }
  bool start_array(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(string_t& name) {
    if (skipping_ == 0 && depth_ == 1) name_ = std::move(name);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const Json::exception&) {
    error_ = "not valid JSON";
    return false;
  }

 private:
  // Whether the value now starting is an element of the array being kept.
  bool inKeptArray() const { return depth_ == 2 || (depth_ == 1 && content_.isArray); }

  void dropArray() {
    keeping_ = false;
    std::deque<float>().swap(numbers_);
  }

  // The numbers kept so far, in a vector of their own size.
  std::vector<float> takeNumbers() {
    std::vector<float> vector(numbers_.begin(), numbers_.end());
    std::deque<float>().swap(numbers_);
    return vector;
  }

  bool open(bool isArray) {
    if (skipping_ > 0) {
      ++skipping_;
    } else if (depth_ == 0) {
      content_.isArray = isArray;
      depth_ = 1;
      startArray();
    } else if (depth_ == 1 && !content_.isArray && isArray) {
      depth_ = 2;
      startArray();
    } else {
      if (inKeptArray()) {
        dropArray();
      } else {
        content_.members.erase(name_);
      }
      ++skipping_;
    }
    return true;
  }

  void startArray() {
    keeping_ = true;
    numbers_.clear();
  }

  bool close() {
    if (skipping_ > 0) {
      --skipping_;
    } else if (depth_ == 2) {
      if (keeping_) {
        content_.members[name_] = takeNumbers();
      } else {
        content_.members.erase(name_);
      }
      depth_ = 1;
    } else {
      if (content_.isArray && keeping_) content_.array = takeNumbers();
      depth_ = 0;
    }
    return true;
  }

  bool number(double value) {
    if (skipping_ > 0) return true;
    if (depth_ == 0) return topLevelScalar();
    if (!inKeptArray()) {
      content_.members.erase(name_);
      return true;
    }
    const auto narrowed = static_cast<float>(value);
    if (!keeping_) return true;
    // A value beyond the float range would drive the model to a full-scale output.
    if (!std::isfinite(narrowed)) {
      dropArray();
    } else {
      numbers_.push_back(narrowed);
    }
    return true;
  }

  bool other() {
    if (skipping_ > 0) return true;
    if (depth_ == 0) return topLevelScalar();
    if (inKeptArray()) {
      dropArray();
    } else {
      content_.members.erase(name_);
    }
    return true;
  }

  bool topLevelScalar() {
    error_ = "holds neither an array nor an object";
    return false;
  }

  Content content_;
  int depth_ = 0;     // 1: in the top-level value, 2: in a member's array
  int skipping_ = 0;  // containers open inside a value that is passed over
  bool keeping_ = false;
  std::string name_;
  // In blocks while they arrive: a vector growing by doubling would at times
  // hold three times their size.
  std::deque<float> numbers_;
  std::string error_;
};

}  // namespace

KokoroSynthesizer::VoiceFileContent KokoroSynthesizer::parseVoiceFile(std::string_view text) {
  return VoiceFileReader().read(text);
}

namespace voicefile {

KokoroSynthesizer::VoiceFileContent read(std::istream& in) { return VoiceFileReader().read(in); }

bool isNumericArray(const Json& value) {
  if (!value.is_array()) return false;
  for (const auto& element : value) {
    if (!element.is_number() || !std::isfinite(static_cast<float>(element.get<double>()))) return false;
  }
  return true;
}

bool holdsVector(std::string_view text) {
  try {
    const Content content = KokoroSynthesizer::parseVoiceFile(text);
    return content.isArray ? content.array.has_value() : !content.members.empty();
  } catch (const std::runtime_error&) {
    return false;
  }
}

}  // namespace voicefile
}  // namespace vocalith
