/*
 * Turns text into SentencePiece token ids: the serialized model is read into scored pieces, the
 * pieces are laid out in a byte trie, and a text is cut into the pieces whose scores add up to the
 * highest total. Piece texts and looked-up texts go through the same NFC step, so that both
 * spellings of an accented letter meet at one trie node. The constructor fills the piece list and
 * the trie arrays, and the const methods only read them. Texts that NFC cannot change take a quick
 * walk over the trie, others look up each substring, and a per-scalar fallback serves texts that
 * neither can finish.
 */
#include "vocalith/tts/pocket/SentencePieceTokenizer.hpp"

#include <unicode/normalizer2.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "foundation/UnicodeTextIcu.hpp"

namespace vocalith {
namespace {

using Bytes = std::span<const std::uint8_t>;

// The low three bits of a protobuf field key. The group types 3 and 4 are absent here, so
// skipField reports them as invalid data.
enum WireType : std::uint64_t { varint = 0, fixed64 = 1, lengthDelimited = 2, fixed32 = 5 };

// Skips one field of the given wire type; the key is already read.
void skipField(Bytes bytes, std::size_t end, std::size_t& position, std::uint64_t wireType) {
  switch (wireType) {
    // The value is thrown away; the call matters because it moves position past the varint.
    case varint: SentencePieceProto::readVarint(bytes, end, position); return;
    case fixed64:
    case fixed32: {
      const std::size_t size = wireType == fixed64 ? 8 : 4;
      // Compares with the bytes that remain instead of adding to position. Position never passes
      // end, so the subtraction cannot wrap.
      if (end - position < size) throw SentencePieceProto::ParseError::unexpectedEnd();
      position += size;
      return;
    }
    case lengthDelimited: {
      const std::uint64_t length = SentencePieceProto::readVarint(bytes, end, position);
      // The length comes from the model and may be any 64-bit number, so adding it to position
      // first could wrap around. With end 100 and position 40, a length of 60 passes and 61
      // throws.
      if (length > end - position) throw SentencePieceProto::ParseError::unexpectedEnd();
      position += static_cast<std::size_t>(length);
      return;
    }
    default: throw SentencePieceProto::ParseError::invalidData();
  }
}

// The scalars of a UTF-8 text; ill-formed sequences become U+FFFD.
std::u32string scalarsOf(std::string_view text) {
  std::u32string out;
  // A scalar takes at least one byte, so this is enough room for any text.
  out.reserve(text.size());
  std::int32_t i = 0;
  const auto length = static_cast<std::int32_t>(text.size());
  const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
  while (i < length) {
    UChar32 c;
    // U8_NEXT moves i forward itself and sets c to a negative value for an ill-formed sequence.
    U8_NEXT(data, i, length, c);
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

// Encodes one scalar as one to four bytes. U+2581, for example, takes the three-byte branch and
// becomes E2 96 81.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// A text of these scalars holds no combining marks: each of its substrings is
// its own NFC form. Below U+0300 there are none; above, the scalars that no
// neighbour ever changes ("▁", most letters of other scripts) are inert.
bool isPlain(char32_t c) {
  if (c < 0x300) return true;
  // Fetched once, on the first scalar from U+0300 up. If ICU has no instance to give, all such
  // scalars count as not plain, and segment takes its slower route, which does not rely on this
  // test.
  static const icu::Normalizer2* const nfc = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* instance = icu::Normalizer2::getNFCInstance(status);
    return U_SUCCESS(status) ? instance : nullptr;
  }();
  return nfc && nfc->isInert(static_cast<UChar32>(c));
}

// Texts below U+0300 hold no combining marks and are their own NFC form.
std::string nfcKey(std::u32string_view scalars, std::string& buffer) {
  // The caller's buffer is reused so that repeated lookups need not allocate a new one each time.
  // For "e" followed by U+0301 it holds 65 CC 81, and the returned key is C3 A9, the same key a
  // precomposed "é" gives.
  buffer.clear();
  bool simple = true;
  for (const char32_t c : scalars) {
    appendUtf8(buffer, c);
    simple = simple && c < 0x300;
  }
  return simple ? buffer : unicode::nfc(buffer);
}

}  // namespace

std::string SentencePieceProto::ParseError::describe() const {
  switch (kind()) {
    case Kind::invalidData: return "The tokenizer model holds data of an unknown form";
    case Kind::unexpectedEnd: return "The tokenizer model ends in the middle of a field";
    case Kind::invalidUtf8: return "The tokenizer model holds a piece that is not valid UTF-8";
    case Kind::noPieces: return "The tokenizer model holds no pieces";
    case Kind::tooLarge: return "The tokenizer model is larger than 4 MiB";
  }
  return {};
}

std::uint64_t SentencePieceProto::readVarint(Bytes bytes, std::size_t end, std::size_t& position) {
  if (position >= end) throw ParseError::unexpectedEnd();
  std::uint64_t value = 0;
  // Seven bits per byte, lowest group first; the high bit says that another byte follows. AC 02
  // gives 0x2C + (2 << 7) = 44 + 256 = 300.
  for (int j = 0; j < 10; ++j) {
    if (position >= end) throw ParseError::unexpectedEnd();
    const std::uint8_t byte = bytes[position++];
    // Nine bytes have filled 63 bits, so only the lowest bit of the tenth still fits. A tenth byte
    // that asks for an eleventh is rejected.
    if (j == 9) {
      if (byte & 0x80) throw ParseError::invalidData();
      value |= static_cast<std::uint64_t>(byte & 0x01) << 63;
      return value;
    }
    value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * j);
    if (!(byte & 0x80)) return value;
  }
  return value;
}

// Reads one nested message within [start, end). The inner end is passed to each read, so a damaged
// length cannot run on into the next piece. Fields other than text and score are skipped, and a
// repeated field overwrites the earlier value.
SentencePieceProto::Piece SentencePieceProto::parsePiece(Bytes bytes, std::size_t start, std::size_t end) {
  Piece piece;
  std::size_t position = start;
  while (position < end) {
    const std::uint64_t key = readVarint(bytes, end, position);
    // Key 0x0A is field 1 with wire type 2, the text; key 0x15 is field 2 with wire type 5, the
    // score.
    const std::uint64_t field = key >> 3, wireType = key & 7;
    if (field == 1 && wireType == lengthDelimited) {
      const std::uint64_t length = readVarint(bytes, end, position);
      if (length > end - position) throw ParseError::unexpectedEnd();
      const Bytes text = bytes.subspan(position, static_cast<std::size_t>(length));
      if (!unicode::isValidUtf8({reinterpret_cast<const char*>(text.data()), text.size()}))
        throw ParseError::invalidUtf8();
      piece.piece.assign(reinterpret_cast<const char*>(text.data()), text.size());
      position += static_cast<std::size_t>(length);
    } else if (field == 2 && wireType == fixed32) {
      if (end - position < 4) throw ParseError::unexpectedEnd();
      std::uint32_t bits = 0;
      // Builds the little-endian value byte by byte, so the result does not depend on the byte
      // order of the machine. 00 00 80 BF gives 0xBF800000, which is -1.0.
      for (int b = 0; b < 4; ++b) bits |= static_cast<std::uint32_t>(bytes[position + b]) << (8 * b);
      piece.score = std::bit_cast<float>(bits);
      position += 4;
    } else {
      skipField(bytes, end, position, wireType);
    }
  }
  return piece;
}

// The position of a piece in the result is its token id, so pieces must stay in file order and
// even an empty one keeps its place.
std::vector<SentencePieceProto::Piece> SentencePieceProto::parse(Bytes bytes) {
  std::vector<Piece> pieces;
  const std::size_t end = bytes.size();
  std::size_t position = 0;
  while (position < end) {
    const std::uint64_t key = readVarint(bytes, end, position);
    const std::uint64_t field = key >> 3, wireType = key & 7;
    if (field == 1 && wireType == lengthDelimited) {
      const std::uint64_t length = readVarint(bytes, end, position);
      if (length > end - position) throw ParseError::unexpectedEnd();
      pieces.push_back(parsePiece(bytes, position, position + static_cast<std::size_t>(length)));
      position += static_cast<std::size_t>(length);
    } else {
      skipField(bytes, end, position, wireType);
    }
  }
  return pieces;
}

namespace {

// Runs inside the member initialiser, so that an oversized model is refused before parsing
// allocates anything for it.
Bytes checkedSize(Bytes data) {
  if (data.size() > SentencePieceTokenizer::maxModelBytes) throw SentencePieceProto::ParseError::tooLarge();
  return data;
}

}  // namespace

SentencePieceTokenizer::SentencePieceTokenizer(Bytes data) : pieces_(SentencePieceProto::parse(checkedSize(data))) {
  // Ids are stored as 32-bit signed numbers in the trie, with -1 kept for "no piece".
  if (pieces_.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw SentencePieceProto::ParseError::tooLarge();
  }
  float lowest = 0;
  std::string buffer;
  std::vector<std::pair<std::string, std::int32_t>> keys;
  keys.reserve(pieces_.size());
  for (std::size_t i = 0; i < pieces_.size(); ++i) {
    if (pieces_[i].piece.empty()) continue;  // never matched
    const std::u32string scalars = scalarsOf(pieces_[i].piece);
    keys.emplace_back(nfcKey(scalars, buffer), static_cast<std::int32_t>(i));
    maxPieceLength_ = std::max(maxPieceLength_, scalars.size());
    // Infinite and NaN scores are left out, since one of them would make the penalty below useless
    // for every text.
    if (std::isfinite(pieces_[i].score)) lowest = std::min(lowest, pieces_[i].score);
  }
  if (keys.empty()) throw SentencePieceProto::ParseError::noPieces();
  // Dropping a scalar costs 10 more than the worst finite piece: with a lowest score of -12.5 the
  // penalty is -22.5. As lowest starts at 0, the penalty is never above -10.
  unknownPenalty_ = lowest - 10.0f;
  buildTrie(std::move(keys));
}

void SentencePieceTokenizer::buildTrie(std::vector<std::pair<std::string, std::int32_t>> keys) {
  // Sorted, each text once (the later piece wins), then laid out breadth
  // first straight from the sorted ranges: each node is the range of keys
  // that share its path.
  std::sort(keys.begin(), keys.end());
  std::size_t kept = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (kept > 0 && keys[kept - 1].first == keys[i].first) {
      // Pairs with equal text are sorted by id, so overwriting leaves the highest id in place.
      keys[kept - 1].second = keys[i].second;
    } else {
      if (kept != i) keys[kept] = std::move(keys[i]);
      ++kept;
    }
  }
  keys.resize(kept);
  struct Range {
    std::uint32_t first, last, depth;
  };
  std::vector<Range> nodes{{0, static_cast<std::uint32_t>(keys.size()), 0}};
  // Holds one entry more than there are nodes: the edges of node n are the entries from
  // trieFirstEdge_[n] up to trieFirstEdge_[n + 1]. For the keys "a", "ab" and "b" it ends as 0, 2,
  // 3, 3, 3.
  trieFirstEdge_.assign(1, 0);
  for (std::size_t n = 0; n < nodes.size(); ++n) {
    // Copied, not referenced, because the push_back below may move the vector's storage.
    auto [first, last, depth] = nodes[n];
    std::int32_t id = -1;
    // A key that ends at this node is the shortest of its range and therefore sorts first. Keys
    // are unique by now, so one check is enough, and the increment takes it out of the range
    // before its next byte would be read.
    if (first < last && keys[first].first.size() == depth) id = keys[first++].second;
    trieNodeId_.push_back(id);
    while (first < last) {
      const char byte = keys[first].first[depth];
      std::uint32_t end = first + 1;
      while (end < last && keys[end].first[depth] == byte) ++end;
      // std::string compares bytes as unsigned, so the edges of a node come out in ascending
      // order, as the binary searches in walk and segmentSimple require.
      trieEdgeByte_.push_back(static_cast<std::uint8_t>(byte));
      // The child's index is the current size, so this line has to come before the push_back.
      trieEdgeChild_.push_back(static_cast<std::uint32_t>(nodes.size()));
      nodes.push_back({first, end, depth + 1});
      first = end;
    }
    trieFirstEdge_.push_back(static_cast<std::uint32_t>(trieEdgeByte_.size()));
  }
}

// Returns the node reached, or -1 when the path breaks off. An empty text stays at the root, which
// holds no id because empty pieces are not added.
std::int64_t SentencePieceTokenizer::walk(std::string_view bytes) const {
  std::uint32_t node = 0;
  for (const char c : bytes) {
    const auto byte = static_cast<std::uint8_t>(c);
    const auto first = trieEdgeByte_.begin() + trieFirstEdge_[node];
    const auto last = trieEdgeByte_.begin() + trieFirstEdge_[node + 1];
    const auto edge = std::lower_bound(first, last, byte);
    // lower_bound may stop at a larger byte, so the match itself still has to be checked.
    if (edge == last || *edge != byte) return -1;
    node = trieEdgeChild_[static_cast<std::size_t>(edge - trieEdgeByte_.begin())];
  }
  return node;
}

// Gives -1 both when the path is missing and when it is merely the beginning of a longer piece.
std::int64_t SentencePieceTokenizer::lookup(std::u32string_view scalars, std::string& buffer) const {
  const std::int64_t node = walk(nfcKey(scalars, buffer));
  return node < 0 ? -1 : trieNodeId_[static_cast<std::size_t>(node)];
}

// Looks the text up as it stands: unlike encode it neither adds a leading "▁" nor replaces spaces.
std::int64_t SentencePieceTokenizer::pieceId(std::string_view text) const {
  std::string buffer;
  return lookup(scalarsOf(text), buffer);
}

std::vector<std::int64_t> SentencePieceTokenizer::encode(std::string_view text) const {
  if (text.empty()) return {};
  std::string normalized = "\u2581";
  normalized.reserve(text.size() * 2 + 3);
  for (const char c : text) {
    // Testing single bytes is enough, as 0x20 never occurs inside a longer UTF-8 sequence. "a b"
    // becomes "▁a▁b", and runs of spaces are not merged, so each space keeps a mark of its own.
    if (c == ' ') {
      normalized += "\u2581";
    } else {
      normalized += c;
    }
  }
  return segment(normalized);
}

// Gives what segment would for plain texts, but follows the trie once from each start. That works
// because no later scalar can alter the bytes already walked.
std::vector<std::int64_t> SentencePieceTokenizer::segmentSimple(std::u32string_view s) const {
  const std::size_t n = s.size();
  std::string bytes;
  bytes.reserve(n * 2);
  // The scalar that starts at each byte, -1 inside a scalar; n at the end.
  std::vector<std::int32_t> scalarAt;
  scalarAt.reserve(n * 2 + 1);
  std::vector<std::size_t> offset(n + 1);
  for (std::size_t k = 0; k < n; ++k) {
    offset[k] = bytes.size();
    appendUtf8(bytes, s[k]);
    // For "▁a" the table becomes 0, -1, -1, 1, 2 and offset becomes 0, 3, 4.
    scalarAt.push_back(static_cast<std::int32_t>(k));
    scalarAt.resize(bytes.size(), -1);
  }
  offset[n] = bytes.size();
  scalarAt.push_back(static_cast<std::int32_t>(n));

  constexpr float minusInfinity = -std::numeric_limits<float>::infinity();
  constexpr std::int64_t skipped = -1;
  // best[k] is the highest score of any path that reaches scalar k, and back[k] holds the last
  // step of that path: its piece and where it began. With "a" -2, "b" -3 and "ab" -4, best[2]
  // stays -4 because the split would cost -5.
  std::vector<float> best(n + 1, minusInfinity);
  std::vector<std::pair<std::int64_t, std::size_t>> back(n + 1, {0, 0});
  best[0] = 0;
  const bool anyPiece = maxPieceLength_ > 0;
  for (std::size_t k = 0; k < n; ++k) {
    // No usable path arrives here, so nothing can be continued from this position.
    if (std::isinf(best[k]) || std::isnan(best[k])) continue;
    bool covered = false;
    std::uint32_t node = 0;
    for (std::size_t b = offset[k]; b < bytes.size(); ++b) {
      const auto byte = static_cast<std::uint8_t>(bytes[b]);
      const auto first = trieEdgeByte_.begin() + trieFirstEdge_[node];
      const auto last = trieEdgeByte_.begin() + trieFirstEdge_[node + 1];
      const auto edge = std::lower_bound(first, last, byte);
      if (edge == last || *edge != byte) break;
      node = trieEdgeChild_[static_cast<std::size_t>(edge - trieEdgeByte_.begin())];
      const std::int32_t end = scalarAt[b + 1];
      const std::int64_t id = trieNodeId_[node];
      // Inside a scalar or at a mere prefix the walk must go on, since a longer piece may still
      // end further along.
      if (end < 0 || id < 0) continue;
      const auto to = static_cast<std::size_t>(end);
      if (to == k + 1) covered = true;
      const float candidate = pieces_[static_cast<std::size_t>(id)].score + best[k];
      // The strict comparison keeps the earlier start when scores tie, and it is false for a NaN
      // candidate.
      if (best[to] < candidate) {
        best[to] = candidate;
        back[to] = {id, k};
      }
    }
    // Only a one-scalar piece counts as cover. Where there is none, a step that drops the scalar
    // competes with any longer pieces that start here.
    if (!covered && anyPiece) {
      const float candidate = best[k] + unknownPenalty_;
      if (best[k + 1] < candidate) {
        best[k + 1] = candidate;
        back[k + 1] = {skipped, k};
      }
    }
  }
  // A piece with a non-finite score still marks its scalar as covered, which can leave the end
  // without a finite path.
  if (std::isinf(best[n]) || std::isnan(best[n])) return fallbackEncode(s);
  std::vector<std::int64_t> ids;
  // Follows the steps from the end back to 0. Each one began at a smaller position, so the loop
  // ends; dropped scalars leave no id.
  for (std::size_t position = n; position > 0;) {
    const auto [id, previous] = back[position];
    if (id != skipped) ids.push_back(id);
    position = previous;
  }
  std::reverse(ids.begin(), ids.end());
  return ids;
}

std::vector<std::int64_t> SentencePieceTokenizer::segment(std::string_view normalized) const {
  const std::u32string s = scalarsOf(normalized);
  if (std::all_of(s.begin(), s.end(), isPlain)) return segmentSimple(s);
  const std::size_t n = s.size();
  constexpr float minusInfinity = -std::numeric_limits<float>::infinity();
  constexpr std::int64_t skipped = -1;
  std::vector<float> best(n + 1, minusInfinity);
  std::vector<std::pair<std::int64_t, std::size_t>> back(n + 1, {0, 0});
  best[0] = 0;
  std::string buffer;
  for (std::size_t k = 0; k < n; ++k) {
    if (std::isinf(best[k]) || std::isnan(best[k])) continue;
    bool covered = false;
    // Keeps substrings within the text and no longer than the longest piece, both counted in
    // scalars.
    const std::size_t longest = std::min(maxPieceLength_, n - k);
    for (std::size_t len = 1; len <= longest; ++len) {
      // Each substring is normalised anew, since a combining mark can change the bytes before it:
      // "e" plus U+0301 has to find the piece "é" at len 2, though "e" alone matched at len 1.
      const std::int64_t id = lookup(std::u32string_view(s).substr(k, len), buffer);
      if (id < 0) continue;
      if (len == 1) covered = true;
      const float candidate = pieces_[static_cast<std::size_t>(id)].score + best[k];
      if (best[k + len] < candidate) {
        best[k + len] = candidate;
        back[k + len] = {id, k};
      }
    }
    // A scalar no piece covers is dropped at a fixed cost rather than
    // sending the whole text to the fallback.
    if (!covered && maxPieceLength_ > 0) {
      const float candidate = best[k] + unknownPenalty_;
      if (best[k + 1] < candidate) {
        best[k + 1] = candidate;
        back[k + 1] = {skipped, k};
      }
    }
  }
  if (std::isinf(best[n]) || std::isnan(best[n])) return fallbackEncode(s);
  std::vector<std::int64_t> ids;
  for (std::size_t position = n; position > 0;) {
    const auto [id, previous] = back[position];
    if (id != skipped) ids.push_back(id);
    position = previous;
  }
  std::reverse(ids.begin(), ids.end());
  return ids;
}

// Takes each scalar by itself and ignores scores. Scalars without a piece are left out, so the
// result may be empty.
std::vector<std::int64_t> SentencePieceTokenizer::fallbackEncode(std::span<const char32_t> scalars) const {
  std::vector<std::int64_t> ids;
  std::string buffer;
  for (const char32_t c : scalars) {
    const std::int64_t id = lookup(std::u32string_view(&c, 1), buffer);
    if (id >= 0) ids.push_back(id);
  }
  return ids;
}

}  // namespace vocalith
