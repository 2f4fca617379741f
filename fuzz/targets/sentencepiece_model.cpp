// A unigram SentencePiece vocabulary ("tokenizer.model", a protocol-buffer
// file) through our own reader and the tokenizer built on it. Any file gives
// pieces or a ParseError; a tokenizer encodes any text to ids of its pieces.
#include <cstdint>
#include <span>
#include <string_view>

#include "Fault.hpp"
#include "FuzzSupport.hpp"
#include "vocalith/tts/pocket/SentencePieceTokenizer.hpp"

using murmelo::fuzz::fault;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  try {
    const vocalith::SentencePieceTokenizer tokenizer(bytes);
    const auto count = static_cast<std::int64_t>(tokenizer.pieces().size());
    // The tail of the input as text too: long texts only slow the search down.
    const std::string_view tail = murmelo::fuzz::text(data + (size > 48 ? size - 48 : 0), size > 48 ? 48 : size);
    for (std::string_view text :
         {std::string_view("hello world"), std::string_view("caf\xc3\xa9  \xe2\x96\x81x"), tail}) {
      for (std::int64_t id : tokenizer.encode(text))
        if (id < 0 || id >= count) fault("an id outside the vocabulary");
    }
  } catch (const vocalith::SentencePieceProto::ParseError&) {
  }
  return 0;
}
