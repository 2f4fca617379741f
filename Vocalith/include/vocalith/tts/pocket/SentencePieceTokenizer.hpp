// Text into token ids with a unigram SentencePiece vocabulary
// ("tokenizer.model"): our own reader of the part of the protocol-buffer file
// that holds the pieces and their scores, and a best-score segmentation.
// A tokenizer is immutable once built: any thread may encode with it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vocalith/foundation/Error.hpp"

namespace vocalith {

struct SentencePieceProto {
  struct Piece {
    std::string piece;  // "" when the file gives none
    float score = 0;
    bool operator==(const Piece&) const = default;
  };

  enum class ParseErrorKind { invalidData, unexpectedEnd, invalidUtf8, noPieces, tooLarge };
  class ParseError : public ErrorInfo<ParseError, ParseErrorKind> {
   public:
    static ParseError invalidData() { return make(Kind::invalidData); }
    static ParseError unexpectedEnd() { return make(Kind::unexpectedEnd); }
    static ParseError invalidUtf8() { return make(Kind::invalidUtf8); }
    static ParseError noPieces() { return make(Kind::noPieces); }
    static ParseError tooLarge() { return make(Kind::tooLarge); }
    std::string describe() const;

   private:
    using ErrorInfo::ErrorInfo;
    friend ErrorInfo;
  };

  // Every piece of the file in order; an empty file has none.
  static std::vector<Piece> parse(std::span<const std::uint8_t> bytes);
  // One piece message, bytes[start, end).
  static Piece parsePiece(std::span<const std::uint8_t> bytes, std::size_t start, std::size_t end);
  // A base-128 varint at `position` (advanced), read no further than `end`.
  static std::uint64_t readVarint(std::span<const std::uint8_t> bytes, std::size_t end, std::size_t& position);
};

class SentencePieceTokenizer {
 public:
  // The largest model file taken; tokenizer models are far smaller (the
  // PocketTTS one holds 4000 pieces).
  static constexpr std::size_t maxModelBytes = 4u << 20;

  // Throws SentencePieceProto::ParseError: the reader's errors, tooLarge for
  // data beyond maxModelBytes, and noPieces for a model without a piece that
  // has text, which could encode nothing.
  explicit SentencePieceTokenizer(std::span<const std::uint8_t> data);

  const std::vector<SentencePieceProto::Piece>& pieces() const { return pieces_; }
  // Largest number of Unicode scalars in a piece.
  std::size_t maxPieceLength() const { return maxPieceLength_; }
  // The id of a piece text (canonically equivalent texts are the same key;
  // of equal texts the later piece wins); -1 when none.
  std::int64_t pieceId(std::string_view text) const;

  // "▁" + the text with every space as "▁", then segmented. Never fails.
  std::vector<std::int64_t> encode(std::string_view text) const;
  // The best-scoring segmentation of a normalised text. A scalar no piece
  // covers is skipped within the search at a fixed penalty.
  std::vector<std::int64_t> segment(std::string_view normalized) const;
  // One id per scalar that is a piece of its own; the others are dropped.
  std::vector<std::int64_t> fallbackEncode(std::span<const char32_t> scalars) const;

  // The score a skipped scalar costs: below every piece's.
  float unknownPenalty() const { return unknownPenalty_; }

 private:
  std::int64_t lookup(const std::u32string_view scalars, std::string& buffer) const;
  // The best-path search over a text whose scalars are all below U+0300
  // (its own NFC form), walking the piece trie byte by byte.
  std::vector<std::int64_t> segmentSimple(std::u32string_view scalars) const;
  void buildTrie(std::vector<std::pair<std::string, std::int32_t>> keys);
  // The node a byte text leads to from the root; -1 when it leads nowhere.
  std::int64_t walk(std::string_view bytes) const;

  std::vector<SentencePieceProto::Piece> pieces_;
  // The pieces' texts in NFC as a byte trie (of equal texts the later piece
  // wins): node k's edges are [trieFirstEdge_[k], trieFirstEdge_[k + 1]) of
  // the edge arrays, sorted by byte; node 0 is the root.
  std::vector<std::uint32_t> trieFirstEdge_;
  std::vector<std::uint8_t> trieEdgeByte_;
  std::vector<std::uint32_t> trieEdgeChild_;
  std::vector<std::int32_t> trieNodeId_;  // -1: no piece ends there
  std::size_t maxPieceLength_ = 0;
  float unknownPenalty_ = -10.0f;
};

}  // namespace vocalith
