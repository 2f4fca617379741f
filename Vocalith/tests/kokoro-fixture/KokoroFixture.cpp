#include "KokoroFixture.hpp"

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "mlrt/BundleWriter.hpp"

namespace fs = std::filesystem;
using mlrt::BundleWriter;
using mlrt::ScalarType;
using mlrt::Tensor;
using mlrt::Var;

namespace vocalith::kokorofixture {
namespace {

constexpr std::int32_t kMultilingualEos = 1;
constexpr std::int32_t kEnglishBos = 1;
constexpr std::int32_t kEnglishEos = 2;
constexpr std::int32_t kEnglishUnk = 3;
// The ids below this one are left to the special tokens; the 26 letters then take 4 to 29, which
// fits the 64 output ids.
constexpr std::int32_t kFirstLetterId = 4;
// The byte of ">" as an input id: the language prefix ends with ">: ".
constexpr int kPrefixEndId = '>' + 3;

void writeText(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  // One check at the end covers both steps, because a stream that failed to open stays in the
  // failed state through the write.
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

Var intConstant(BundleWriter& w, const std::string& name, std::vector<std::int32_t> values) {
  // The count is read before the vector is moved from; afterwards its size could no longer be
  // relied on.
  const auto n = static_cast<std::int64_t>(values.size());
  return w.constant(name, Tensor::ints(std::move(values), {n}));
}

// The length (as a [1] int32 tensor) of dimension `axis` of x.
Var dimension(BundleWriter& w, const Var& x, int axis, const std::string& name) {
  auto shape = w.op("shape", {{"x", x}}, name + "_shape");
  // Slicing one element instead of picking it keeps the result a tensor of rank 1. For x of shape
  // [1, 16, 1] and axis 1 it takes elements 1 to 2 of the shape, which gives [16].
  return w.op("slice_by_index", {{"x", shape}, {"begin", {axis}}, {"end", {axis + 1}}}, name);
}

// 0, 1, ..., length - 1 (int32).
Var positions(BundleWriter& w, const Var& length, const std::string& name) {
  return w.op("range_1d", {{"start", 0}, {"end", length}, {"step", 1}}, name);
}

// Logits [1, m, V]: the one-hot of each id of `ids` (fp32 [m]).
Var oneHotLogits(BundleWriter& w, const Var& ids, int vocabularySize, const std::string& name) {
  std::vector<float> range(static_cast<std::size_t>(vocabularySize));
  for (int i = 0; i < vocabularySize; ++i) range[static_cast<std::size_t>(i)] = static_cast<float>(i);
  // The candidates form a row [1, V] and the ids below a column [m, 1], so that the comparison
  // broadcasts to [m, V] with one row for each position. The ids are small whole numbers, which
  // fp32 holds exactly, so testing for equality works. An id outside 0 ... V - 1 matches no column
  // and leaves its row all zero.
  auto vocabulary = w.constant(name + "_vocabulary", Tensor::floats(std::move(range), {1, vocabularySize}));
  auto column = w.op("expand_dims", {{"x", ids}, {"axes", {1}}}, name + "_column");
  auto hits = w.op("equal", {{"x", column}, {"y", vocabulary}}, name + "_hits");
  auto scores = w.op("cast", {{"x", hits}, {"dtype", "fp32"}}, name + "_scores");
  return w.op("expand_dims", {{"x", scores}, {"axes", {0}}}, name);
}

// ids[from + k] for k = 0 ... length - 1 of a flat int32 sequence, `fill`
// past its end; as fp32.
Var shiftedIds(BundleWriter& w, const Var& flat, const Var& length, const Var& from, float fill,
               const std::string& name) {
  // With length 5 and from 2, the sources are 2, 3, 4, 5, 6. The first three are inside; the last
  // two are clamped to 4 for the lookup and then replaced by `fill`.
  auto k = positions(w, length, name + "_k");
  auto source = w.op("add", {{"x", k}, {"y", from}}, name + "_source");
  auto inside = w.op("less", {{"x", source}, {"y", length}}, name + "_inside");
  auto last = w.op("sub", {{"x", length}, {"y", 1}}, name + "_last");
  // Gather needs indices within the sequence even at the places whose result the select throws
  // away, hence the clamp before it.
  auto clamped = w.op("minimum", {{"x", source}, {"y", last}}, name + "_clamped");
  auto gathered = w.op("gather", {{"x", flat}, {"indices", clamped}, {"axis", 0}}, name + "_gathered");
  auto asFloat = w.op("cast", {{"x", gathered}, {"dtype", "fp32"}}, name + "_float");
  return w.op("select", {{"cond", inside}, {"a", asFloat}, {"b", fill}}, name);
}

// The hidden value at each decoder position j (fill once j passes the encoder's length).
Var targetsAtPositions(BundleWriter& w, const Var& hidden, const Var& decoderIds, float fill, const std::string& name) {
  // The decoder's length m and the encoder's length n are independent. With hidden values 7, 1 and
  // m = 4, the result is 7, 1, fill, fill; with m = 1 it is just 7.
  auto m = dimension(w, decoderIds, 1, name + "_m");
  auto n = dimension(w, hidden, 1, name + "_n");
  auto j = positions(w, m, name + "_j");
  auto last = w.op("sub", {{"x", n}, {"y", 1}}, name + "_last");
  auto clamped = w.op("minimum", {{"x", j}, {"y", last}}, name + "_clamped");
  // Flattening gives one value per encoder position only because the hidden width is 1. A wider
  // state would mix up positions and features here.
  auto flat = w.op("reshape", {{"x", hidden}, {"shape", {-1}}}, name + "_flat");
  auto gathered = w.op("gather", {{"x", flat}, {"indices", clamped}, {"axis", 0}}, name + "_gathered");
  auto inside = w.op("less", {{"x", j}, {"y", n}}, name + "_inside");
  return w.op("select", {{"cond", inside}, {"a", gathered}, {"b", fill}}, name);
}

// ---- The multilingual pair -------------------------------------------------

void writeMultilingualEncoder(const fs::path& bundle) {
  // The input ids are bytes plus 3. For the text "<a>: hi" the ">" is at index 2 and the word
  // starts at 5, so the seven values are 107, 108 for "h" and "i" and then the end id 1 five
  // times.
  BundleWriter w;
  auto ids = w.input("input_ids", ScalarType::int32, {1, -1}, {1, 16});
  auto mask = w.input("attention_mask", ScalarType::int32, {1, -1}, {1, 16});
  auto flat = w.op("reshape", {{"x", ids}, {"shape", {-1}}}, "flat_ids");
  auto n = dimension(w, ids, 1, "n");
  // The word starts three bytes after the first ">" (the prefix ends with ">: ").
  auto isEnd = w.op("equal", {{"x", flat}, {"y", kPrefixEndId}}, "is_prefix_end");
  // The boolean matches become 0 and 1 so that the argmax can find the position of the match.
  // Keeping the dimension leaves a [1] tensor that the later additions can broadcast.
  auto marks = w.op("cast", {{"x", isEnd}, {"dtype", "fp32"}}, "prefix_end_marks");
  auto prefixEnd = w.op("reduce_argmax", {{"x", marks}, {"axis", 0}, {"keep_dims", true}}, "prefix_end");
  auto wordStart = w.op("add", {{"x", prefixEnd}, {"y", 3}}, "word_start");
  auto word = shiftedIds(w, flat, n, wordStart, static_cast<float>(kMultilingualEos), "word_ids");
  auto maskFlat = w.op("reshape", {{"x", mask}, {"shape", {-1}}}, "mask_flat");
  auto maskFloat = w.op("cast", {{"x", maskFlat}, {"dtype", "fp32"}}, "mask_float");
  // The mask is applied after the shift, so a 0 at position j clears the answer for decoder step
  // j, not the input id at j. A caller who masks real tokens therefore sees 0 in place of letters.
  auto masked = w.op("mul", {{"x", word}, {"y", maskFloat}}, "masked_ids");
  w.output(w.op("reshape", {{"x", masked}, {"shape", {1, -1, 1}}}, "last_hidden_state"));
  w.write(bundle);
}

// Inputs of the multilingual decoder; true when the caller built them right.
struct MultilingualDecoderInputs {
  // `ok` is a value of the graph, worked out at each prediction, not a result known while the
  // bundle is being built.
  Var ids, hidden, mask, ok;
};

// Declares the inputs and the checks on them, but leaves the use of `ok` to the caller. Each
// multilingual decoder here goes through it, which keeps their input names, types and shapes the
// same.
MultilingualDecoderInputs multilingualDecoderInputs(BundleWriter& w) {
  MultilingualDecoderInputs in;
  in.ids = w.input("decoder_input_ids", ScalarType::int32, {1, -1}, {1, 3});
  in.hidden = w.input("encoder_hidden_states", ScalarType::fp32, {1, -1, 1}, {1, 16, 1});
  in.mask = w.input("encoder_attention_mask", ScalarType::int32, {1, -1}, {1, 16});
  // The sequence starts with the pad id 0, and the mask is all ones.
  auto first = w.op("slice_by_index", {{"x", in.ids}, {"begin", {0, 0}}, {"end", {1, 1}}}, "first_id");
  auto startOk =
      w.op("equal", {{"x", w.op("reshape", {{"x", first}, {"shape", {1}}}, "first_flat")}, {"y", 0}}, "start_ok");
  auto maskFloat = w.op("cast", {{"x", in.mask}, {"dtype", "fp32"}}, "mask_float");
  // Both ends are needed: a minimum of 1 alone would accept a mask holding a 2, and a maximum of 1
  // alone would accept one holding a 0.
  auto maskMin = w.op("reduce_min", {{"x", maskFloat}, {"axes", {0, 1}}, {"keep_dims", false}}, "mask_min");
  auto maskMax = w.op("reduce_max", {{"x", maskFloat}, {"axes", {0, 1}}, {"keep_dims", false}}, "mask_max");
  auto maskOk = w.op("logical_and",
                     {{"x", w.op("equal", {{"x", maskMin}, {"y", 1.0f}}, "mask_min_ok")},
                      {"y", w.op("equal", {{"x", maskMax}, {"y", 1.0f}}, "mask_max_ok")}},
                     "mask_ok");
  // The start check has shape [1] and the mask check is a scalar, so they join into a single
  // verdict for the whole call.
  in.ok = w.op("logical_and", {{"x", startOk}, {"y", maskOk}}, "inputs_ok");
  return in;
}

// The answer at step j depends on j and the hidden state alone; of the ids fed back, only the
// first is checked and the rest just give the length. For the hidden values 107, 108, 1 a greedy
// caller reads 107, then 108, then stops at 1.
void writeMultilingualDecoder(const fs::path& bundle) {
  BundleWriter w;
  const MultilingualDecoderInputs in = multilingualDecoderInputs(w);
  auto targets = targetsAtPositions(w, in.hidden, in.ids, static_cast<float>(kMultilingualEos), "targets");
  // The single verdict broadcasts over the m positions, so one bad input turns every step into the
  // end id and decoding stops at once with an empty word.
  auto checked =
      w.op("select", {{"cond", in.ok}, {"a", targets}, {"b", static_cast<float>(kMultilingualEos)}}, "checked_targets");
  // With the offset of 3, the highest byte 255 becomes id 258, the last one of the 259.
  w.output(oneHotLogits(w, checked, kMultilingualVocabularySize, "logits"));
  w.write(bundle);
}

// ---- The English pair ------------------------------------------------------

void writeEnglishEncoder(const fs::path& bundle) {
  BundleWriter w;
  auto ids = w.input("input_ids", ScalarType::int32, {1, -1}, {1, 8});
  auto flat = w.op("reshape", {{"x", ids}, {"shape", {-1}}}, "flat_ids");
  auto n = dimension(w, ids, 1, "n");
  // Position j holds the id after it: the decoder's answer at its step j.
  auto next = shiftedIds(w, flat, n, intConstant(w, "one", {1}), static_cast<float>(kEnglishEos), "next_ids");
  // The output carries the same name as the decoder's input, so it can be passed on without
  // renaming.
  w.output(w.op("reshape", {{"x", next}, {"shape", {1, -1, 1}}}, "encoder_hidden_states"));
  w.write(bundle);
}

struct EnglishDecoderInputs {
  // `positions` and `mask` serve the checks alone; the answers come from `ids` and `hidden`.
  Var ids, hidden, positions, mask, ok;
};

// Rebuilds the position ids and the causal mask a correct caller would send for this length m,
// compares them with what came in, and joins the results with the start token check into one `ok`.
// This catches callers who build them wrongly as the sequence grows.
EnglishDecoderInputs englishDecoderInputs(BundleWriter& w) {
  EnglishDecoderInputs in;
  in.ids = w.input("decoder_input_ids", ScalarType::int32, {1, -1}, {1, 3});
  in.hidden = w.input("encoder_hidden_states", ScalarType::fp32, {1, -1, 1}, {1, 8, 1});
  in.positions = w.input("position_ids", ScalarType::int32, {1, -1}, {1, 3});
  in.mask = w.input("causal_mask", ScalarType::fp32, {1, -1, -1}, {1, 3, 3});
  // position_ids are 2, 3, ..., m + 1; the mask is -10000 above the diagonal, 0 elsewhere.
  auto m = dimension(w, in.ids, 1, "m");
  auto j = positions(w, m, "j");
  auto expectedPositions = w.op("add", {{"x", j}, {"y", 2}}, "expected_positions");
  auto givenPositions = w.op("reshape", {{"x", in.positions}, {"shape", {-1}}}, "given_positions");
  auto positionsMatch = w.op("equal", {{"x", givenPositions}, {"y", expectedPositions}}, "positions_match");
  // Booleans are cast to 0 and 1 so that a minimum can stand for "all match": a single wrong
  // position pulls it down to 0. For m = 3 the expected ids are 2, 3, 4.
  auto positionsScore = w.op("cast", {{"x", positionsMatch}, {"dtype", "fp32"}}, "positions_score");
  auto positionsOk =
      w.op("equal",
           {{"x", w.op("reduce_min", {{"x", positionsScore}, {"axes", {0}}, {"keep_dims", false}}, "positions_min")},
            {"y", 1.0f}},
           "positions_ok");
  // Rows [m, 1] against columns [1, m] broadcast to an [m, m] grid. For m = 3, row 0 expects 0,
  // -10000, -10000, row 1 expects 0, 0, -10000 and row 2 expects zeros.
  auto rows = w.op("expand_dims", {{"x", j}, {"axes", {1}}}, "rows");
  auto columns = w.op("expand_dims", {{"x", j}, {"axes", {0}}}, "columns");
  auto above = w.op("greater", {{"x", columns}, {"y", rows}}, "above_diagonal");
  auto expectedMask = w.op("select", {{"cond", above}, {"a", -10000.0f}, {"b", 0.0f}}, "expected_mask");
  // A 0 in the target shape copies that dimension of the input, so the mask stays [1, m, m] and
  // the [m, m] expectation broadcasts against it.
  auto givenMask = w.op("reshape", {{"x", in.mask}, {"shape", {0, 0, 0}}}, "given_mask");
  auto difference =
      w.op("abs", {{"x", w.op("sub", {{"x", givenMask}, {"y", expectedMask}}, "mask_difference")}}, "mask_error");
  // The largest error decides, and 0.5 leaves room for rounding only. A mask filled with -1e9
  // instead of -10000 is rejected.
  auto maskOk =
      w.op("less",
           {{"x", w.op("reduce_max", {{"x", difference}, {"axes", {0, 1, 2}}, {"keep_dims", false}}, "mask_error_max")},
            {"y", 0.5f}},
           "mask_ok");
  auto first = w.op("slice_by_index", {{"x", in.ids}, {"begin", {0, 0}}, {"end", {1, 1}}}, "first_id");
  auto startOk = w.op(
      "equal", {{"x", w.op("reshape", {{"x", first}, {"shape", {1}}}, "first_flat")}, {"y", kEnglishBos}}, "start_ok");
  auto ok = w.op("logical_and", {{"x", positionsOk}, {"y", maskOk}}, "positions_and_mask_ok");
  in.ok = w.op("logical_and", {{"x", ok}, {"y", startOk}}, "inputs_ok");
  return in;
}

// Works like the multilingual decoder, but with end id 2 and 64 output ids. The winning id is
// looked up in "id_to_phoneme" of g2p_vocab.json, which is how the letter id 6 for "c" comes out
// as "k".
void writeEnglishDecoder(const fs::path& bundle) {
  BundleWriter w;
  const EnglishDecoderInputs in = englishDecoderInputs(w);
  auto targets = targetsAtPositions(w, in.hidden, in.ids, static_cast<float>(kEnglishEos), "targets");
  auto checked =
      w.op("select", {{"cond", in.ok}, {"a", targets}, {"b", static_cast<float>(kEnglishEos)}}, "checked_targets");
  w.output(oneHotLogits(w, checked, kEnglishVocabularySize, "logits"));
  w.write(bundle);
}

// Logits picking script[min(j, last)] at each decoder position j.
Var scriptedLogits(BundleWriter& w, const Var& decoderIds, const std::vector<std::int32_t>& script,
                   int vocabularySize) {
  // Without an entry the last index below would be -1, so an empty script is refused before
  // anything is added to the graph.
  if (script.empty()) throw std::invalid_argument("an empty script");
  std::vector<float> ids(script.begin(), script.end());
  auto table = w.constant("script", Tensor::floats(std::move(ids), {static_cast<std::int64_t>(script.size())}));
  auto m = dimension(w, decoderIds, 1, "script_m");
  auto j = positions(w, m, "script_j");
  // A script of 5, 7, 2 read at five positions gives 5, 7, 2, 2, 2. Since the last entry repeats,
  // a script that does not finish with the end id keeps decoding going until the caller's own
  // limit.
  auto clamped = w.op("minimum", {{"x", j}, {"y", static_cast<int>(script.size()) - 1}}, "script_index");
  auto picked = w.op("gather", {{"x", table}, {"indices", clamped}, {"axis", 0}}, "picked");
  return oneHotLogits(w, picked, vocabularySize, "logits");
}

// The `false` keeps phoneme symbols as UTF-8 text instead of escapes, and the ordered JSON type
// keeps keys in the order they were inserted.
std::string dump(const nlohmann::ordered_json& json) { return json.dump(1, ' ', false) + "\n"; }

}  // namespace

// A symbol's place in this list is its id minus 1, so ";" is 1 and ":" is 2. Adding a symbol
// anywhere but at the end shifts the ids after it.
const std::vector<std::string>& vocabularySymbols() {
  static const std::vector<std::string> symbols = {
      ";",      ":",      ",",      ".",      "!",      "?",      "\u2014", "\u2026", "\"",     "(",      ")",
      "\u201C", "\u201D", " ",      "A",      "I",      "O",      "Q",      "W",      "Y",      "a",      "b",
      "c",      "d",      "e",      "f",      "h",      "i",      "j",      "k",      "l",      "m",      "n",
      "o",      "p",      "q",      "r",      "s",      "t",      "u",      "v",      "w",      "x",      "y",
      "z",      "\u00E6", "\u00E7", "\u00F0", "\u00F8", "\u014B", "\u0153", "\u0250", "\u0251", "\u0252", "\u0254",
      "\u0259", "\u025A", "\u025B", "\u025C", "\u025D", "\u0261", "\u0263", "\u0265", "\u0268", "\u026A", "\u0272",
      "\u0279", "\u027E", "\u0281", "\u0283", "\u028A", "\u028C", "\u028E", "\u0292", "\u0294", "\u029D", "\u02A4",
      "\u02A7", "\u03B2", "\u03B8", "\u03C7", "\u1D7B", "\u02C8", "\u02CC", "\u02D0", "\u02B0",
  };
  return symbols;
}

// Keys are in lower case, and each phoneme is a separate entry taken from vocabularySymbols(); a
// new word must keep to those symbols to have ids. The map sorts its keys, so the order written
// here does not reach the file.
const Lexicon& lexiconLower() {
  static const Lexicon lexicon = {
      {"hello", {"h", "\u0259", "l", "\u02C8", "O"}},
      {"world", {"w", "\u02C8", "\u025C", "\u0279", "l", "d"}},
      {"it", {"\u02C8", "\u026A", "t"}},
      {"costs", {"k", "\u02C8", "\u0254", "s", "t", "s"}},
      {"five", {"f", "\u02C8", "I", "v"}},
      {"dollars", {"d", "\u02C8", "\u0251", "l", "\u0259", "\u0279", "z"}},
      {"the", {"\u00F0", "\u0259"}},
      {"a", {"\u0259"}},
      {"quick", {"k", "w", "\u02C8", "\u026A", "k"}},
      {"brown", {"b", "\u0279", "\u02C8", "W", "n"}},
      {"fox", {"f", "\u02C8", "\u0251", "k", "s"}},
      {"jumps", {"\u02A4", "\u02C8", "\u028C", "m", "p", "s"}},
      {"over", {"\u02C8", "O", "v", "\u0259", "\u0279"}},
      {"lazy", {"l", "\u02C8", "A", "z", "i"}},
      {"dog", {"d", "\u02C8", "\u0254", "\u0261"}},
      {"cat", {"k", "\u02C8", "\u00E6", "t"}},
      {"wait", {"w", "\u02C8", "A", "t"}},
      {"want", {"w", "\u02C8", "\u0251", "n", "t"}},
      {"need", {"n", "\u02C8", "i", "d"}},
      {"agree", {"\u0259", "\u0261", "\u0279", "\u02C8", "i"}},
      {"hop", {"h", "\u02C8", "\u0251", "p"}},
      {"box", {"b", "\u02C8", "\u0251", "k", "s"}},
      {"boss", {"b", "\u02C8", "\u0254", "s"}},
      {"city", {"s", "\u02C8", "\u026A", "t", "i"}},
      {"bake", {"b", "\u02C8", "A", "k"}},
      {"walk", {"w", "\u02C8", "\u0254", "k"}},
      {"run", {"\u0279", "\u02C8", "\u028C", "n"}},
      {"twenty", {"t", "w", "\u02C8", "\u025B", "n", "t", "i"}},
      {"one", {"w", "\u02C8", "\u028C", "n"}},
      {"two", {"t", "\u02C8", "u"}},
      {"three", {"\u03B8", "\u0279", "\u02C8", "i"}},
      {"is", {"\u02C8", "\u026A", "z"}},
      {"this", {"\u00F0", "\u02C8", "\u026A", "s"}},
      {"and", {"\u02C8", "\u00E6", "n", "d"}},
      {"of", {"\u0259", "v"}},
      {"to", {"t", "\u0259"}},
      {"speech", {"s", "p", "\u02C8", "i", "\u02A7"}},
      {"text", {"t", "\u02C8", "\u025B", "k", "s", "t"}},
      {"chunk", {"\u02A7", "\u02C8", "\u028C", "\u014B", "k"}},
      {"model", {"m", "\u02C8", "\u0251", "d", "\u0259", "l"}},
      {"voice", {"v", "\u02C8", "Y", "s"}},
      {"good", {"\u0261", "\u02C8", "\u028A", "d"}},
      {"morning", {"m", "\u02C8", "\u0254", "\u0279", "n", "\u026A", "\u014B"}},
      {"yes", {"j", "\u02C8", "\u025B", "s"}},
      {"well", {"w", "\u02C8", "\u025B", "l"}},
      {"first", {"f", "\u02C8", "\u025C", "\u0279", "s", "t"}},
      {"second", {"s", "\u02C8", "\u025B", "k", "\u0259", "n", "d"}},
      {"third", {"\u03B8", "\u02C8", "\u025C", "\u0279", "d"}},
  };
  return lexicon;
}

// Neither word has a lower-case entry in lexiconLower(), so a lookup that drops the capitals first
// finds nothing for them.
const Lexicon& lexiconCaseSensitive() {
  static const Lexicon lexicon = {
      {"US", {"j", "\u02C8", "u", "\u025B", "s"}},
      {"Polish", {"p", "\u02C8", "O", "l", "\u026A", "\u0283"}},
  };
  return lexicon;
}

// The order sets the ids, from "a" = 4 to "z" = 29. One id may stand for more than one symbol, as
// "x" gives "ks".
const std::vector<std::pair<std::string, std::string>>& englishLetterPhonemes() {
  static const std::vector<std::pair<std::string, std::string>> letters = {
      {"a", "\u00E6"}, {"b", "b"},      {"c", "k"},      {"d", "d"},      {"e", "\u025B"}, {"f", "f"}, {"g", "\u0261"},
      {"h", "h"},      {"i", "\u026A"}, {"j", "\u02A4"}, {"k", "k"},      {"l", "l"},      {"m", "m"}, {"n", "n"},
      {"o", "\u0251"}, {"p", "p"},      {"q", "k"},      {"r", "\u0279"}, {"s", "s"},      {"t", "t"}, {"u", "\u028C"},
      {"v", "v"},      {"w", "w"},      {"x", "ks"},     {"y", "j"},      {"z", "z"},
  };
  return letters;
}

const std::vector<std::string>& voices() {
  static const std::vector<std::string> names = {"af_heart", "af_bella", "am_adam", "bf_emma", "ff_siwis"};
  return names;
}

std::vector<float> voiceVector(std::string_view voice) {
  float seed = 1.0f;
  // Multiplying before each addition makes the order of the letters count, not just which ones
  // occur. For the name "a" the seed is 1.3 + 97 / 97 = 2.3. The unsigned cast keeps bytes above
  // 127 from counting as negative where char is signed.
  for (const char c : voice) seed = seed * 1.3f + static_cast<float>(static_cast<unsigned char>(c)) / 97.0f;
  std::vector<float> values(static_cast<std::size_t>(kVoiceWidth));
  for (int i = 0; i < kVoiceWidth; ++i) {
    // The values stay within -0.1 and 0.1 and depend on the name alone, so a test can compute the
    // expected vector again. The name is not checked against voices().
    values[static_cast<std::size_t>(i)] = 0.1f * std::sin(seed + 0.37f * static_cast<float>(i));
  }
  return values;
}

// The encoder's output is named "last_hidden_state" while the decoder takes
// "encoder_hidden_states", so the caller has to hand it over under the other name.
void writeMultilingualPair(const fs::path& dir) {
  writeMultilingualEncoder(dir / "MultilingualG2PEncoder.mlmodelc");
  writeMultilingualDecoder(dir / "MultilingualG2PDecoder.mlmodelc");
}

void writeEnglishPair(const fs::path& dir) {
  writeEnglishEncoder(dir / "G2PEncoder.mlmodelc");
  writeEnglishDecoder(dir / "G2PDecoder.mlmodelc");
  nlohmann::ordered_json table;
  nlohmann::ordered_json graphemes = nlohmann::ordered_json::object();
  nlohmann::ordered_json phonemes = nlohmann::ordered_json::object();
  std::int32_t id = kFirstLetterId;
  // Both tables are filled with the same id in one pass, which is what lets the echoed letter id
  // serve as the phoneme id. For "c" this writes "c": 6 in one and "6": "k" in the other, as JSON
  // keys must be strings.
  for (const auto& [letter, phoneme] : englishLetterPhonemes()) {
    graphemes[letter] = id;
    phonemes[std::to_string(id)] = phoneme;
    ++id;
  }
  table["grapheme_to_id"] = graphemes;
  table["id_to_phoneme"] = phonemes;
  // These come from the constants built into the two models, so the table and the graphs cannot
  // drift apart.
  table["bos_token_id"] = kEnglishBos;
  table["eos_token_id"] = kEnglishEos;
  table["unk_token_id"] = kEnglishUnk;
  writeText(dir / "g2p_vocab.json", dump(table));
}

void writeVocabulary(const fs::path& dir) {
  nlohmann::ordered_json vocab = nlohmann::ordered_json::object();
  std::int32_t id = 1;
  // Numbering starts at 1, which leaves 0 without a symbol. A symbol listed twice would keep the
  // later id.
  for (const std::string& symbol : vocabularySymbols()) vocab[symbol] = id++;
  writeText(dir / "vocab_index.json", dump({{"vocab", vocab}}));
}

void writeLexicon(const fs::path& dir) {
  // A braced list of string and value pairs becomes a JSON object here, and the two maps become
  // objects of phoneme arrays.
  const nlohmann::ordered_json lexicon = {{"lower", lexiconLower()}, {"caseSensitive", lexiconCaseSensitive()}};
  writeText(dir / "us_lexicon_cache.json", dump(lexicon));
}

void writeVoices(const fs::path& dir) {
  for (const std::string& voice : voices()) {
    // Written as a compact array on a single line, without the indentation dump() gives the other
    // tables.
    writeText(dir / "voices" / (voice + ".json"), nlohmann::json(voiceVector(voice)).dump() + "\n");
  }
}

// The parts write separate files and read none of each other's, so each can also be called alone
// to get a partial folder.
void writeRepository(const fs::path& dir) {
  fs::create_directories(dir);
  writeMultilingualPair(dir);
  writeEnglishPair(dir);
  writeVocabulary(dir);
  writeLexicon(dir);
  writeVoices(dir);
  writeVariants(dir);
}

void writeScriptedMultilingualDecoder(const fs::path& bundle, const std::vector<std::int32_t>& script) {
  BundleWriter w;
  // The checks are declared along with the inputs, but `ok` is not used, so a wrong start token or
  // mask does not cut the script short.
  const MultilingualDecoderInputs in = multilingualDecoderInputs(w);
  (void)in.hidden;
  w.output(scriptedLogits(w, in.ids, script, kMultilingualVocabularySize));
  w.write(bundle);
}

// A script id at or above `vocabularySize` gives a row of zeros, since no column matches it.
void writeScriptedEnglishDecoder(const fs::path& bundle, const std::vector<std::int32_t>& script, int vocabularySize) {
  BundleWriter w;
  const EnglishDecoderInputs in = englishDecoderInputs(w);
  w.output(scriptedLogits(w, in.ids, script, vocabularySize));
  w.write(bundle);
}

void writeShortLogitsMultilingualDecoder(const fs::path& bundle, std::int32_t id) {
  BundleWriter w;
  const MultilingualDecoderInputs in = multilingualDecoderInputs(w);
  // Only the first decoder id is read, so the result has one position however many ids come in.
  auto first = w.op("slice_by_index", {{"x", in.ids}, {"begin", {0, 0}}, {"end", {1, 1}}}, "first_only");
  auto flat = w.op("reshape", {{"x", first}, {"shape", {1}}}, "first_only_flat");
  // Multiplying by 0 and adding `id` gives a fixed value that still hangs on an input of the
  // model: with id 5 and a first token of 0, 0 * 0 + 5 = 5.
  auto fixed =
      w.op("mul", {{"x", w.op("cast", {{"x", flat}, {"dtype", "fp32"}}, "first_float")}, {"y", 0.0f}}, "zeroed");
  auto picked = w.op("add", {{"x", fixed}, {"y", static_cast<float>(id)}}, "picked");
  w.output(oneHotLogits(w, picked, kMultilingualVocabularySize, "logits"));
  w.write(bundle);
}

void writeMisnamedMultilingualDecoder(const fs::path& bundle, const std::string& outputName) {
  BundleWriter w;
  const MultilingualDecoderInputs in = multilingualDecoderInputs(w);
  // The targets go straight to the logits without the `ok` select, so the input checks have no
  // effect on this model.
  auto targets = targetsAtPositions(w, in.hidden, in.ids, static_cast<float>(kMultilingualEos), "targets");
  w.output(oneHotLogits(w, targets, kMultilingualVocabularySize, outputName));
  w.write(bundle);
}

}  // namespace vocalith::kokorofixture
