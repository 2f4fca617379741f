// The Qwen3 fixture: encoder, stateful decoder, byte-level vocabulary and the
// sparse embeddings file (see RecognizerFixtures.hpp), and the decoder of the
// real widths for benchmarks.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <map>
#include <stdexcept>

#include "FixtureFiles.hpp"
#include "RecognizerFixtures.hpp"
#include "mlrt/BundleWriter.hpp"
#include "mlrt/Float16.hpp"

namespace fs = std::filesystem;

namespace vocalith::recognizerfixture {
namespace {

using detail::jsonString;
using detail::writeText;
using mlrt::BundleWriter;
using mlrt::ScalarType;
using mlrt::Tensor;
using mlrt::Var;

// Each embedding row has 1,024 half floats, or 2,048 bytes, which together with the 8-byte header
// makes a file of 311,164,936 bytes.
constexpr std::int64_t kQwenHidden = 1024;
constexpr std::int64_t kQwenVocabulary = 151936;
constexpr std::int64_t kQwenCache = 512;
// The embedding row of this id holds the first script id, so generation starts when it is the last
// row of the prompt. In byteOrder, id 198 is byte 10, the newline.
constexpr std::int64_t kPromptEnd = 198;
constexpr std::int64_t kEmbeddingsFileSize = 8 + kQwenVocabulary * kQwenHidden * 2;

// The bytes in the order of the byte-level vocabulary's first 256 ids.
std::vector<int> byteOrder() {
  // The three printable ranges give 94 + 12 + 82 = 188 ids, and the other 68 bytes follow in
  // ascending order. Byte 33 gets id 0, byte 0 gets id 188 and the space, byte 32, gets id 220.
  std::vector<int> order;
  for (int b = 33; b <= 126; ++b) order.push_back(b);
  for (int b = 161; b <= 172; ++b) order.push_back(b);
  for (int b = 174; b <= 255; ++b) order.push_back(b);
  for (int b = 0; b < 256; ++b)
    if ((b < 33) || (b > 126 && b < 161) || b == 173) order.push_back(b);
  return order;
}

// The symbol of each byte, written independently of the recognizer's own table.
char32_t byteSymbol(int byte) {
  static const auto table = [] {
    std::map<int, char32_t> t;
    char32_t next = 256;
    for (int b = 0; b < 256; ++b) {
      const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
      // Bytes without a printable symbol are numbered from 256 in ascending order, so the space
      // becomes 256 + 32 = 288, "Ġ". The highest symbol is 256 + 67 = 323.
      t[b] = printable ? static_cast<char32_t>(b) : next++;
    }
    return t;
  }();
  return table.at(byte);
}

// Writes one or two bytes, which covers code points below 0x800 and so every symbol of byteSymbol.
// For 288 the bytes are 0xC4 0xA0.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// A value of the program as a [1] int32 constant.
Var intConstant(BundleWriter& w, const std::string& name, std::vector<std::int32_t> values) {
  // The length is read before the vector is moved into the tensor, because its size cannot be
  // relied on afterwards.
  const auto n = static_cast<std::int64_t>(values.size());
  return w.constant(name, Tensor::ints(std::move(values), {n}));
}

// Averages the 100 mel frames in groups of 8 into 13 rows and widens each from 128 to 1,024
// values. The first 128 values of a row are the band means and the rest are 0.
void writeQwen3Encoder(BundleWriter& w) {
  auto mel = w.input("mel_input", ScalarType::fp32, {1, 128, 100});
  // Four zero frames make 104 = 13 · 8. The last group is thus half padding: if its four real
  // frames hold 1.0, its mean is 0.5.
  auto padded = w.op("pad", {{"x", mel}, {"pad", {0, 0, 0, 0, 0, 4}}}, "padded");
  auto groups = w.op("reshape", {{"x", padded}, {"shape", {1, 128, 13, 8}}}, "groups");
  auto pooled = w.op("reduce_mean", {{"x", groups}, {"axes", {3}}}, "pooled");
  auto features = w.op("transpose", {{"x", pooled}, {"perm", {0, 2, 1}}}, "features");
  std::vector<float> weight(static_cast<std::size_t>(kQwenHidden * 128), 0.0f);
  for (int i = 0; i < 128; ++i) weight[static_cast<std::size_t>(i * 128 + i)] = 1.0f;
  w.output(w.op(
      "linear",
      {{"x", features}, {"weight", w.constant("projection", Tensor::floats(std::move(weight), {kQwenHidden, 128}))}},
      "audio_features"));
}

// The cache write of one state: `rows` [1, T, 4] at positions start … end - 1.
Var writeCache(BundleWriter& w, const Var& state, const Var& rows, const Var& begin, const Var& end,
               const std::string& name) {
  // The value read here is returned after the write, so the caller still sees the cache as it was
  // before this call. The marker count in writeQwen3Decoder needs exactly that.
  auto current = w.op("read_state", {{"input", state}}, name + "_current");
  auto block = w.op("expand_dims", {{"x", rows}, {"axes", {1}}}, name + "_block");
  auto written =
      w.op("slice_update", {{"x", current}, {"update", block}, {"begin", begin}, {"end", end}}, name + "_written");
  w.ops("write_state", {{"input", state}, {"data", written}}, {});
  return current;
}

// Contains no attention. It stores a few values per row in the caches, tests whether cache, mask
// and rotary table agree about the position, and reads the next id from the last row. Any failed
// test makes it answer qwen3MismatchToken, so a bookkeeping error of the caller shows up in the
// transcript.
void writeQwen3Decoder(BundleWriter& w) {
  auto hidden = w.input("hidden_states", ScalarType::fp32, {1, -1, kQwenHidden}, {1, 3, kQwenHidden});
  auto cos = w.input("position_cos", ScalarType::fp32, {1, -1, 128}, {1, 3, 128});
  w.input("position_sin", ScalarType::fp32, {1, -1, 128}, {1, 3, 128});
  auto mask = w.input("attention_mask", ScalarType::fp32, {1, 1, -1, -1}, {1, 1, 3, 3});
  auto keyCache = w.state("key_cache", ScalarType::fp16, {1, 1, kQwenCache, 4});
  auto valueCache = w.state("value_cache", ScalarType::fp16, {1, 1, kQwenCache, 4});

  // T new rows after p cached ones; the mask spans L = p + T.
  auto hiddenShape = w.op("shape", {{"x", hidden}}, "hidden_shape");
  auto maskShape = w.op("shape", {{"x", mask}}, "mask_shape");
  auto count = w.op("slice_by_index", {{"x", hiddenShape}, {"begin", {1}}, {"end", {2}}}, "count");
  auto total = w.op("slice_by_index", {{"x", maskShape}, {"begin", {3}}, {"end", {4}}}, "total");
  // A prefill of 10 rows comes with a mask 10 wide and starts at 0. The next single row comes with
  // a mask 11 wide and starts at 10, so the caller passes the position only through the mask's
  // width.
  auto start = w.op("sub", {{"x", total}, {"y", count}}, "start");
  // The slice bounds are built at run time as [0, 0, p, 0] and [1, 1, L, 4], since p and L change
  // with each call.
  auto begin =
      w.op("concat",
           {{"values", std::vector<Var>{intConstant(w, "zeros2", {0, 0}), start, intConstant(w, "zero1", {0})}},
            {"axis", 0}},
           "cache_begin");
  auto end = w.op(
      "concat",
      {{"values", std::vector<Var>{intConstant(w, "ones2", {1, 1}), total, intConstant(w, "four", {4})}}, {"axis", 0}},
      "cache_end");

  // Key rows: a marker 1 and the row's first three values; value rows: values 4 … 7.
  auto firstValue =
      w.op("slice_by_index", {{"x", hidden}, {"begin", {0, 0, 0}}, {"end", {1, 0, 1}}, {"end_mask", {1, 1, 0}}},
           "first_value");
  auto marker = w.op("ones_like", {{"x", firstValue}}, "marker");
  auto leading = w.op("slice_by_index",
                      {{"x", hidden}, {"begin", {0, 0, 0}}, {"end", {1, 0, 3}}, {"end_mask", {1, 1, 0}}}, "leading");
  auto keyRows = w.op("concat", {{"values", std::vector<Var>{marker, leading}}, {"axis", 2}}, "key_rows");
  auto valueRows =
      w.op("slice_by_index", {{"x", hidden}, {"begin", {0, 0, 4}}, {"end", {1, 0, 8}}, {"end_mask", {1, 1, 0}}},
           "value_rows");
  auto keysBefore = writeCache(w, keyCache, keyRows, begin, end, "key");
  writeCache(w, valueCache, valueRows, begin, end, "value");

  // The cache holds exactly the p positions before this call ...
  auto markers =
      w.op("slice_by_index", {{"x", keysBefore}, {"begin", {0, 0, 0, 0}}, {"end", {1, 1, kQwenCache, 1}}}, "markers");
  // Every written position carries a marker 1 and an untouched one is 0, so the sum counts the
  // filled rows. If a second prefill reuses a cache of 10 rows, the sum is 10 while start is 0,
  // and the test fails.
  auto cached = w.op("reduce_sum", {{"x", markers}, {"axes", {0, 1, 2, 3}}, {"keep_dims", false}}, "cached");
  auto startValue = w.op("cast", {{"x", start}, {"dtype", "fp32"}}, "start_value");
  auto cacheOk = w.op("equal", {{"x", cached}, {"y", startValue}}, "cache_ok");
  // ... the last row of the mask sees every position, the first row of a
  // prefill hides the last one ...
  auto lastMaskRow =
      w.op("slice_by_index", {{"x", mask}, {"begin", {0, 0, -1, 0}}, {"end", {1, 1, 0, 0}}, {"end_mask", {1, 1, 1, 1}}},
           "last_mask_row");
  // Taking absolute values first stops positive and negative entries from cancelling out, so a sum
  // of 0 means that the whole row is 0.
  auto lastRowWeight =
      w.op("reduce_sum", {{"x", w.op("abs", {{"x", lastMaskRow}}, "last_mask_abs")}, {"axes", {0, 1, 2, 3}}},
           "last_row_weight");
  auto lastRowOk = w.op("equal", {{"x", lastRowWeight}, {"y", 0.0f}}, "last_row_ok");
  auto firstMaskCorner =
      w.op("slice_by_index", {{"x", mask}, {"begin", {0, 0, 0, -1}}, {"end", {1, 1, 1, 0}}, {"end_mask", {1, 1, 0, 1}}},
           "first_mask_corner");
  // With one row, the first row is also the last and must see everything, so its corner is 0. With
  // several rows the corner must equal -1e9 exactly; another large negative number counts as a
  // mismatch.
  auto prefill = w.op("greater", {{"x", count}, {"y", 1}}, "is_prefill");
  auto expectedCorner = w.op("select", {{"cond", prefill}, {"a", -1e9f}, {"b", 0.0f}}, "expected_corner");
  auto cornerOk = w.op("equal", {{"x", firstMaskCorner}, {"y", expectedCorner}}, "corner_ok");
  // ... and the last row's rotary cosine (column 64 turns by 1 per position) is cos(L - 1).
  auto lastCos = w.op("slice_by_index",
                      {{"x", cos}, {"begin", {0, -1, 64}}, {"end", {1, 0, 65}}, {"end_mask", {0, 1, 0}}}, "last_cos");
  auto lastPosition =
      w.op("cast", {{"x", w.op("sub", {{"x", total}, {"y", 1}}, "last_index")}, {"dtype", "fp32"}}, "last_position");
  // Positions count from 0, so for L = 11 the table's last row must hold cos(10), about -0.839.
  // The tolerance of 1e-3 in the next test leaves room for rounding.
  auto expectedCos = w.op("cos", {{"x", lastPosition}}, "expected_cos");
  auto cosError =
      w.op("abs", {{"x", w.op("sub", {{"x", lastCos}, {"y", expectedCos}}, "cos_difference")}}, "cos_error");
  auto positionOk = w.op("less", {{"x", cosError}, {"y", 1e-3f}}, "position_ok");
  auto ok = w.op("logical_and", {{"x", cacheOk}, {"y", lastRowOk}}, "ok_cache_mask");
  ok = w.op("logical_and", {{"x", ok}, {"y", cornerOk}}, "ok_corner");
  ok = w.op("logical_and", {{"x", ok}, {"y", positionOk}}, "ok_all");
  // The tests have different ranks and broadcast to the largest one. Flattening to [1] gives the
  // condition the same shape as next_id.
  auto okFlat = w.op("reshape", {{"x", ok}, {"shape", {1}}}, "ok_flat");

  // The next id from the last row: hi · 256 + lo.
  auto last = w.op("slice_by_index",
                   {{"x", hidden}, {"begin", {0, -1, 0}}, {"end", {1, 0, 2}}, {"end_mask", {0, 1, 0}}}, "last_row");
  auto pair = w.op("reshape", {{"x", last}, {"shape", {2}}}, "id_pair");
  // Id 151645 arrives as the pair 592 and 93, and 592 · 256 + 93 restores it.
  auto next = w.op("reduce_sum",
                   {{"x", w.op("mul", {{"x", pair}, {"y", Tensor::floats({256.0f, 1.0f}, {2})}}, "id_parts")},
                    {"axes", {0}},
                    {"keep_dims", true}},
                   "next_id");
  auto target =
      w.op("select", {{"cond", okFlat}, {"a", next}, {"b", static_cast<float>(qwen3MismatchToken)}}, "target");
  std::vector<float> ids(static_cast<std::size_t>(kQwenVocabulary));
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<float>(i);
  auto distance =
      w.op("sub", {{"x", w.constant("token_ids", Tensor::floats(std::move(ids), {kQwenVocabulary}))}, {"y", target}},
           "distance");
  // The negative squared distance peaks at 0 for the target id and is at most -1 elsewhere, so an
  // argmax finds exactly the target. Ids up to 151935 are exact in fp32.
  auto scores = w.op("mul", {{"x", w.op("square", {{"x", distance}}, "distance_squared")}, {"y", -1.0f}}, "scores");
  w.output(w.op("reshape", {{"x", scores}, {"shape", {1, 1, static_cast<int>(kQwenVocabulary)}}}, "logits"));
}

// Runs a build function on a fresh writer and saves the result either as an .mlpackage, which Core
// ML must compile before loading, or as an .mlmodelc folder.
template <typename Build>
void writeModel(const fs::path& folder, const std::string& name, bool package, Build build) {
  BundleWriter w;
  build(w);
  if (package) {
    w.writePackage(folder / (name + ".mlpackage"));
  } else {
    w.write(folder / (name + ".mlmodelc"));
  }
}

// Deterministic small weights (their values do not matter to a benchmark).
Tensor patternWeights(std::int64_t rows, std::int64_t columns, std::uint32_t seed) {
  // The generator relies on unsigned arithmetic wrapping modulo 2^32, so one seed gives the same
  // weights on every run. The upper 16 bits are used because the low bits of such a generator
  // repeat quickly, and the scaling puts the values between -0.02 and 0.02.
  std::vector<float> values(static_cast<std::size_t>(rows * columns));
  std::uint32_t state = seed * 2654435761u + 1;
  for (float& v : values) {
    state = state * 1664525u + 1013904223u;
    v = (static_cast<float>(state >> 16) / 65536.0f - 0.5f) * 0.04f;
  }
  return Tensor::floats(std::move(values), {rows, columns}, ScalarType::fp16);
}

// Divides each row by its root mean square, with no learned scale. The 1e-6 keeps the reciprocal
// root finite for a row of zeros, and keep_dims lets the scale broadcast over the last axis.
Var rmsNorm(BundleWriter& w, const Var& x, const std::string& name) {
  auto meanSquare =
      w.op("reduce_mean", {{"x", w.op("square", {{"x", x}}, name + "_sq")}, {"axes", {-1}}, {"keep_dims", true}},
           name + "_ms");
  auto scale = w.op("rsqrt", {{"x", w.op("add", {{"x", meanSquare}, {"y", 1e-6f}}, name + "_eps")}}, name + "_scale");
  return w.op("mul", {{"x", x}, {"y", scale}}, name);
}

// x [1, H, T, 128] turned by the rotary tables [1, 1, T, 128].
Var rotate(BundleWriter& w, const Var& x, const Var& cos, const Var& sin, const std::string& name) {
  // Value i is paired with value i + 64: a and b become a · cos - b · sin and b · cos + a · sin.
  // This is a rotation only when the tables hold the same angle in columns i and i + 64.
  auto halves = w.ops("split", {{"x", x}, {"axis", -1}, {"num_splits", 2}}, {name + "_a", name + "_b"});
  auto negated = w.op("mul", {{"x", halves[1]}, {"y", -1.0f}}, name + "_neg");
  auto turned = w.op("concat", {{"values", std::vector<Var>{negated, halves[0]}}, {"axis", -1}}, name + "_half");
  return w.op("add",
              {{"x", w.op("mul", {{"x", x}, {"y", cos}}, name + "_cos")},
               {"y", w.op("mul", {{"x", turned}, {"y", sin}}, name + "_sin")}},
              name);
}

}  // namespace

// The ids are the decoder's answers in order, and the end-of-turn id comes last so that generation
// has a point to stop at.
std::vector<std::int64_t> defaultQwen3Script() {
  using T = Qwen3Tokens;
  return {T::language, T::english, T::asrText, T::hello, T::world, T::period, T::endOfTurn};
}

std::string byteLevelPiece(const std::string& text) {
  std::string piece;
  // The cast to unsigned char matters where char is signed: a UTF-8 byte such as 0xE3 would
  // otherwise be negative and missing from the symbol table. The text " world" becomes "Ġworld".
  for (const char c : text) appendUtf8(piece, byteSymbol(static_cast<unsigned char>(c)));
  return piece;
}

// Every entry from the two loops ends with a comma, so the special tokens must stay last to close
// the object properly. Control bytes need no JSON escape because byteSymbol has already moved them
// to code points from 256 up.
std::string qwen3VocabularyJson() {
  std::string json = "{";
  const std::vector<int> order = byteOrder();
  for (std::size_t id = 0; id < order.size(); ++id) {
    std::string piece;
    appendUtf8(piece, byteSymbol(order[id]));
    json += jsonString(piece) + ":" + std::to_string(id) + ",";
  }
  using T = Qwen3Tokens;
  const std::vector<std::pair<std::string, std::int64_t>> words = {{"language", T::language},
                                                                   {" English", T::english},
                                                                   {"Hello", T::hello},
                                                                   {" world", T::world},
                                                                   {"\u3053\u3093\u306b\u3061\u306f", T::konnichiwa},
                                                                   {" [cache mismatch]", qwen3MismatchToken}};
  for (const auto& [text, id] : words) json += jsonString(byteLevelPiece(text)) + ":" + std::to_string(id) + ",";
  json += "\"<|im_end|>\":151645,\"<|endoftext|>\":151643,\"<asr_text>\":151704}";
  return json;
}

// Turns the script into a chain of rows: the embedding of each id names the id after it, and the
// decoder reads that name back. An id has room for one successor only, so the ids before the last
// must differ from each other and from 198. With 5, 7, 5, 9 the second 5 would overwrite the
// first, and 7 would be skipped.
void writeQwen3Embeddings(const fs::path& file, const std::vector<std::int64_t>& script) {
  const int fd = ::open(file.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + file.string());
  // Extending the empty file leaves zeros everywhere without writing them, so on a filesystem with
  // sparse files only the header and the script's rows take up space.
  bool ok = ::ftruncate(fd, kEmbeddingsFileSize) == 0;
  const std::uint32_t header[2] = {static_cast<std::uint32_t>(kQwenVocabulary),
                                   static_cast<std::uint32_t>(kQwenHidden)};
  ok = ok && ::pwrite(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header);
  // Row t holds the id that follows t: values 0 and 1 are hi and lo of hi · 256 + lo.
  std::int64_t previous = kPromptEnd;
  for (const std::int64_t next : script) {
    std::vector<std::uint16_t> row(static_cast<std::size_t>(kQwenHidden), 0);
    // A half float cannot hold an id such as 151645, as its largest value is 65504. The two parts
    // stay below 2048, up to which every integer is exact.
    row[0] = mlrt::floatToHalf(static_cast<float>(next / 256));
    row[1] = mlrt::floatToHalf(static_cast<float>(next % 256));
    row[2] = mlrt::floatToHalf(0.5f);  // something for the caches to hold
    const off_t offset = 8 + static_cast<off_t>(previous) * kQwenHidden * 2;
    // After a first failure the remaining writes are skipped, but the loop still ends normally, so
    // the descriptor is closed before the exception is thrown.
    ok = ok && ::pwrite(fd, row.data(), row.size() * 2, offset) == static_cast<ssize_t>(row.size() * 2);
    previous = next;
  }
  ::close(fd);
  if (!ok) throw std::runtime_error("cannot write " + file.string());
}

// The packages option changes only the form of the two models. The embeddings and the vocabulary
// are the same either way, and the script reaches the decoder only through the embeddings file.
void writeQwen3ModelFolder(const fs::path& folder, const Qwen3Options& options) {
  fs::create_directories(folder);
  writeModel(folder, "qwen3_asr_audio_encoder_v2", options.packages, writeQwen3Encoder);
  writeModel(folder, "qwen3_asr_decoder_stateful", options.packages, writeQwen3Decoder);
  writeQwen3Embeddings(folder / "qwen3_asr_embeddings.bin", options.script);
  writeText(folder / "vocab.json", qwen3VocabularyJson());
}

// Builds one transformer layer with caches, rotary positions, grouped attention and a gated MLP,
// followed by the full vocabulary projection. It takes the same inputs and state names as
// writeQwen3Decoder, but its logits come from pattern weights and carry no meaning.
void writeQwen3RealisticDecoder(const fs::path& bundle) {
  constexpr int kHeads = 16, kKvHeads = 8, kHeadDim = 128, kMlp = 3072;
  const int hiddenWidth = static_cast<int>(kQwenHidden);
  BundleWriter w;
  auto hidden = w.input("hidden_states", ScalarType::fp32, {1, -1, kQwenHidden}, {1, 3, kQwenHidden});
  auto cos = w.input("position_cos", ScalarType::fp32, {1, -1, kHeadDim}, {1, 3, kHeadDim});
  auto sin = w.input("position_sin", ScalarType::fp32, {1, -1, kHeadDim}, {1, 3, kHeadDim});
  auto mask = w.input("attention_mask", ScalarType::fp32, {1, 1, -1, -1}, {1, 1, 3, 3});
  auto keyCache = w.state("key_cache", ScalarType::fp16, {1, kKvHeads, kQwenCache, kHeadDim});
  auto valueCache = w.state("value_cache", ScalarType::fp16, {1, kKvHeads, kQwenCache, kHeadDim});

  auto count = w.op("slice_by_index",
                    {{"x", w.op("shape", {{"x", hidden}}, "hidden_shape")}, {"begin", {1}}, {"end", {2}}}, "count");
  auto total = w.op("slice_by_index", {{"x", w.op("shape", {{"x", mask}}, "mask_shape")}, {"begin", {3}}, {"end", {4}}},
                    "total");
  auto start = w.op("sub", {{"x", total}, {"y", count}}, "start");
  auto begin =
      w.op("concat",
           {{"values", std::vector<Var>{intConstant(w, "zeros2", {0, 0}), start, intConstant(w, "zero1", {0})}},
            {"axis", 0}},
           "cache_begin");
  auto end = w.op("concat",
                  {{"values", std::vector<Var>{intConstant(w, "head_end", {1, kKvHeads}), total,
                                               intConstant(w, "dim_end", {kHeadDim})}},
                   {"axis", 0}},
                  "cache_end");
  auto readEnd = end;

  // Splits [1, T, count · 128] into heads and puts the head axis before the rows, as the caches
  // and matmul expect. The parameter count hides the variable of the same name outside.
  auto heads = [&](const Var& x, int count, const std::string& name) {
    auto split = w.op("reshape", {{"x", x}, {"shape", {1, -1, count, kHeadDim}}}, name + "_heads");
    return w.op("transpose", {{"x", split}, {"perm", {0, 2, 1, 3}}}, name);
  };
  auto normed = rmsNorm(w, hidden, "input_norm");
  auto q =
      heads(w.op("linear",
                 {{"x", normed}, {"weight", w.constant("q_proj", patternWeights(kHeads * kHeadDim, kQwenHidden, 1))}},
                 "q_flat"),
            kHeads, "q");
  auto k =
      heads(w.op("linear",
                 {{"x", normed}, {"weight", w.constant("k_proj", patternWeights(kKvHeads * kHeadDim, kQwenHidden, 2))}},
                 "k_flat"),
            kKvHeads, "k");
  auto v =
      heads(w.op("linear",
                 {{"x", normed}, {"weight", w.constant("v_proj", patternWeights(kKvHeads * kHeadDim, kQwenHidden, 3))}},
                 "v_flat"),
            kKvHeads, "v");
  auto cos4 = w.op("expand_dims", {{"x", cos}, {"axes", {1}}}, "cos4");
  auto sin4 = w.op("expand_dims", {{"x", sin}, {"axes", {1}}}, "sin4");
  auto qr = rotate(w, q, cos4, sin4, "q_rotated");
  auto kr = rotate(w, k, cos4, sin4, "k_rotated");

  // Writes the new rows at start … total - 1 and then uses the updated tensor itself, cut to the
  // first L positions. The current rows thus take part in attention, while unused cache positions
  // stay out of the softmax.
  auto cached = [&](const Var& state, const Var& rows, const std::string& name) {
    auto current = w.op("read_state", {{"input", state}}, name + "_current");
    auto written =
        w.op("slice_update", {{"x", current}, {"update", rows}, {"begin", begin}, {"end", end}}, name + "_written");
    w.ops("write_state", {{"input", state}, {"data", written}}, {});
    auto valid = w.op("slice_by_index", {{"x", written}, {"begin", {0, 0, 0, 0}}, {"end", readEnd}}, name + "_valid");
    // Each key-value head serves two query heads.
    auto grouped = w.op("reshape", {{"x", valid}, {"shape", {1, kKvHeads, 1, -1, kHeadDim}}}, name + "_grouped");
    // Repeating along the extra axis places the copies side by side, so query heads 0 and 1 share
    // key-value head 0, and 2 and 3 share head 1. Tiling the head axis directly would pair heads 0
    // and 8 instead.
    auto repeated = w.op("tile", {{"x", grouped}, {"reps", {1, 1, kHeads / kKvHeads, 1, 1}}}, name + "_repeated");
    return w.op("reshape", {{"x", repeated}, {"shape", {1, kHeads, -1, kHeadDim}}}, name + "_all");
  };
  auto keys = cached(keyCache, kr, "keys");
  auto values = cached(valueCache, v, "values");
  auto scores = w.op("matmul", {{"x", qr}, {"y", keys}, {"transpose_y", true}}, "scores");
  auto scaled = w.op("mul", {{"x", scores}, {"y", 1.0f / std::sqrt(static_cast<float>(kHeadDim))}}, "scores_scaled");
  // The mask [1, 1, T, L] broadcasts over the 16 heads. It is added before the softmax, where -1e9
  // drives the weight of a hidden position to 0.
  auto masked = w.op("add", {{"x", scaled}, {"y", mask}}, "scores_masked");
  auto weights = w.op("softmax", {{"x", masked}, {"axis", -1}}, "attention");
  auto context = w.op("matmul", {{"x", weights}, {"y", values}}, "context");
  // Heads and rows must be swapped back before the reshape, otherwise values of different
  // positions would end up in one row. The result is [1, T, 2048], which o_proj brings back to
  // 1,024.
  auto contextRows = w.op("reshape",
                          {{"x", w.op("transpose", {{"x", context}, {"perm", {0, 2, 1, 3}}}, "context_t")},
                           {"shape", {1, -1, kHeads * kHeadDim}}},
                          "context_rows");
  auto attended =
      w.op("linear",
           {{"x", contextRows}, {"weight", w.constant("o_proj", patternWeights(kQwenHidden, kHeads * kHeadDim, 4))}},
           "attended");
  auto residual = w.op("add", {{"x", hidden}, {"y", attended}}, "residual");
  auto mlpIn = rmsNorm(w, residual, "post_norm");
  auto gate =
      w.op("linear", {{"x", mlpIn}, {"weight", w.constant("gate_proj", patternWeights(kMlp, kQwenHidden, 5))}}, "gate");
  auto up =
      w.op("linear", {{"x", mlpIn}, {"weight", w.constant("up_proj", patternWeights(kMlp, kQwenHidden, 6))}}, "up");
  auto activated = w.op("mul", {{"x", w.op("silu", {{"x", gate}}, "gate_silu")}, {"y", up}}, "activated");
  auto down = w.op(
      "linear", {{"x", activated}, {"weight", w.constant("down_proj", patternWeights(kQwenHidden, kMlp, 7))}}, "down");
  auto output = rmsNorm(w, w.op("add", {{"x", residual}, {"y", down}}, "layer_out"), "final_norm");
  // Only the last row goes on to the vocabulary projection, so a long prefill pays for 151,936
  // logits once and not once per row.
  auto last = w.op("slice_by_index",
                   {{"x", output}, {"begin", {0, -1, 0}}, {"end", {1, 0, hiddenWidth}}, {"end_mask", {0, 1, 0}}},
                   "last_position");
  // This matrix dominates the model: 151,936 · 1,024 values take about 622 MB as floats while
  // patternWeights builds them, and half of that as fp16.
  w.output(w.op("linear",
                {{"x", last}, {"weight", w.constant("lm_head", patternWeights(kQwenVocabulary, kQwenHidden, 8))}},
                "logits"));
  w.write(bundle);
}

}  // namespace vocalith::recognizerfixture
