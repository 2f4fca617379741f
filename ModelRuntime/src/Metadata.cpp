/*
 * Reads metadata.json into a ModelDescription and writes the published form back out.
 * applyMetadata parses the file and picks a reader by the outermost JSON value: applyPublic for an
 * array, applyOwn for an object. Both refine features the description already holds, looking them
 * up by name and checking fixed and enumerated shapes against the program's ports, where a
 * negative size is open. Shape text is read by parseAlternative, and joinSizes and shapeListText
 * produce the same grammar when writeMetadata builds its schemas. Bad content ends in fail, which
 * throws, so a description may be partly filled by then.
 */
#include "Metadata.hpp"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "JsonFile.hpp"
#include "Kernel.hpp"
#include "mlrt/ModelError.hpp"

namespace mlrt::detail {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The sign takes two bytes in UTF-8, so separators are handled as strings and not as single
// characters.
const std::string kTimes = "\xc3\x97";  // ×, between the sizes of a shape

// Callers build `where` from the file and, once it is known, the feature, so a message reads
// "file: input 'mel': reason".
[[noreturn]] void fail(const std::string& where, const std::string& reason) {
  throw ModelError(ModelError::Kind::invalidMetadata, where + ": " + reason);
}

// Text made up of blanks alone gives an empty string; without the early return, `begin` would be
// npos and substr would throw.
std::string trim(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t\n");
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(" \t\n");
  return std::string(text.substr(begin, end - begin + 1));
}

// Empty parts are kept: "1,,3" gives "1", "" and "3", and the empty one is then refused by
// parseSize. Text without the separator comes back as a single part.
std::vector<std::string> split(const std::string& text, const std::string& separator) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  for (;;) {
    const auto next = text.find(separator, at);
    parts.push_back(trim(std::string_view(text).substr(at, next == std::string::npos ? std::string::npos : next - at)));
    if (next == std::string::npos) return parts;
    at = next + separator.size();
  }
}

// The whole text has to be one integer: "3a", an empty text and a value beyond 64 bits give
// nullopt. Negative numbers are accepted here, so callers that need a size check the sign
// themselves.
std::optional<std::int64_t> parseSize(const std::string& text) {
  std::int64_t v = 0;
  // from_chars does not accept a leading '+', so it is stepped over first.
  const char* begin = text.data() + (!text.empty() && text[0] == '+' ? 1 : 0);
  auto [end, ec] = std::from_chars(begin, text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// One alternative of a shape flexibility: sizes or "lower...upper" ranges,
// between '×' (or 'x' or ','), with an optional pair of brackets.
std::optional<std::vector<SizeRange>> parseAlternative(std::string text) {
  text = trim(text);
  // One pair of brackets is dropped, so "[1, 80, 1]" and "1 × 80 × 1" go through the same code
  // below.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = trim(text.substr(1, text.size() - 2));
  std::string separator = kTimes;
  // The separator is chosen once for the whole text: '×' if present, else ',', else 'x'. With none
  // of them, as in "5", split finds nothing to cut and yields one dimension.
  if (text.find(kTimes) == std::string::npos)
    separator = text.find(',') != std::string::npos ? "," : (text.find('x') != std::string::npos ? "x" : kTimes);
  std::vector<SizeRange> dims;
  // Empty text, or "[]", is a valid shape without dimensions. Going on to split would produce one
  // empty part and turn it into a failure.
  if (text.empty()) return dims;
  for (const auto& part : split(text, separator)) {
    // Two dots are enough to mark a range. In "1...3000" the lower bound is the text before the
    // dots, and the upper one starts at the first character that is not a dot.
    const auto dots = part.find("..");
    if (dots == std::string::npos) {
      const auto size = parseSize(part);
      if (!size || *size < 0) return std::nullopt;
      // A fixed size is a range with equal bounds, which is how callers tell it from a real range.
      dims.push_back({*size, *size});
      continue;
    }
    const auto lower = parseSize(trim(part.substr(0, dots)));
    std::string upperText = trim(part.substr(part.find_first_not_of('.', dots)));
    // -1 stands for no upper bound. It stays in place for the unbounded spellings tested next;
    // other text has to parse as a number.
    std::optional<std::int64_t> upper = -1;
    if (!upperText.empty() && upperText != "-1" && upperText != "inf" && upperText != "\xe2\x88\x9e")
      upper = parseSize(upperText);
    // A range running backwards, such as "5...3", is refused. The comparison is skipped for a
    // negative upper bound, or "1...-1" would look backwards too.
    if (!lower || *lower < 0 || !upper || (*upper >= 0 && *upper < *lower)) return std::nullopt;
    dims.push_back({*lower, *upper});
  }
  return dims;
}

// Shape flexibility: alternatives between '|', or bracketed shapes in a list.
std::optional<std::vector<std::vector<SizeRange>>> parseFlexibility(const std::string& text) {
  std::vector<std::string> alternatives;
  const std::string t = trim(text);
  // '|' is tested first, so "[1, 16] | [1, 32]" is split into alternatives and each keeps its
  // brackets for parseAlternative to remove.
  if (t.find('|') != std::string::npos) {
    alternatives = split(t, "|");
  } else if (t.size() > 2 && t.front() == '[' && t[1] == '[') {
    // The search starts at 1 to step over the outer bracket. "[[1, 16], [1, 32]]" yields "[1, 16]"
    // and "[1, 32]", and the loop ends when no further '[' is found.
    for (std::size_t at = 1; (at = t.find('[', at)) != std::string::npos;) {
      const auto close = t.find(']', at);
      if (close == std::string::npos) return std::nullopt;
      alternatives.push_back(t.substr(at, close - at + 1));
      at = close + 1;
    }
  } else {
    alternatives.push_back(t);
  }
  std::vector<std::vector<SizeRange>> out;
  for (const auto& a : alternatives) {
    auto dims = parseAlternative(a);
    // One unreadable alternative makes the whole text unreadable, so a caller does not get a
    // partial list.
    if (!dims) return std::nullopt;
    out.push_back(std::move(*dims));
  }
  return out;
}

// Returns a scalar value as text. A missing key and a null both give an empty string, so callers
// treat empty as "not stated". Integers become decimal text and booleans "1" or "0"; fractions,
// lists and objects are errors.
std::string text(const json& object, const char* key, const std::string& where) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return std::to_string(it->get<std::int64_t>());
  if (it->is_boolean()) return it->get<bool>() ? "1" : "0";
  fail(where, "\"" + std::string(key) + "\" must be a string");
}

// Goes through text(), so true, 1, "1" and "true" all count as set, while a missing key counts as
// unset. Other values, such as "yes", fail.
bool flag(const json& object, const char* key, const std::string& where) {
  const std::string v = text(object, key, where);
  if (v.empty() || v == "0" || v == "false") return false;
  if (v == "1" || v == "true") return true;
  fail(where, "\"" + std::string(key) + "\" must be \"0\" or \"1\"");
}

// An unknown or empty name gives nullopt, on which applyEntry leaves the data type as it was.
std::optional<DataType> dataTypeNamed(const std::string& name) {
  if (name == "Float16") return DataType::float16;
  if (name == "Float32") return DataType::float32;
  if (name == "Double" || name == "Float64") return DataType::float64;
  if (name == "Int32") return DataType::int32;
  return std::nullopt;
}

// The pointer refers into `ports` and holds as long as that vector is unchanged. Null means there
// is no such port, which fitsProgram takes as nothing to check.
const Port* findPort(const std::vector<Port>& ports, const std::string& name) {
  for (const auto& p : ports)
    if (p.name == name) return &p;
  return nullptr;
}

// Whether a shape fits the sizes the program declares for a feature.
bool fitsProgram(const Port* port, const Shape& shape) {
  // With no port or an unknown rank there is nothing to compare with, so the shape is accepted.
  if (!port || port->type.unknownRank) return true;
  if (shape.size() != port->type.dims.size()) return false;
  // A size is compared only when both sides fix it: a negative program size and a 0 in the shape
  // are both open. For a program of [1, 80, -1], [1, 80, 3000] and [1, 0, 5] fit, while [1, 40, 5]
  // does not.
  for (std::size_t i = 0; i < shape.size(); ++i)
    if (port->type.dims[i] >= 0 && shape[i] != 0 && port->type.dims[i] != shape[i]) return false;
  return true;
}

// The shape constraint of an input from its text.
void applyFlexibility(MultiArrayConstraint& c, const std::string& flexibility, const Port* port,
                      const std::string& label) {
  const auto alternatives = parseFlexibility(flexibility);
  if (!alternatives || alternatives->empty()) fail(label, "\"shapeFlexibility\" cannot be read: " + flexibility);
  // One dimension with differing bounds makes the whole constraint a range; otherwise the
  // alternatives are enumerated shapes.
  bool ranged = false;
  for (const auto& a : *alternatives)
    for (const auto& r : a) ranged = ranged || r.lowerBound != r.upperBound;
  if (ranged) {
    // The range constraint stores one list of dimensions, so ranges can't be combined with '|'.
    if (alternatives->size() != 1) fail(label, "\"shapeFlexibility\" mixes size ranges and alternatives");
    c.shapeConstraint.type = ShapeConstraint::Type::range;
    c.shapeConstraint.sizeRangeForDimension = alternatives->front();
    Shape lower;
    // The smallest concrete shape serves as a sample and a possible default. A lower bound of 0
    // becomes 1 here, so "1 × 80 × 0...3000" gives [1, 80, 1], while the stored range keeps its 0.
    for (const auto& r : alternatives->front()) lower.push_back(std::max<std::int64_t>(r.lowerBound, 1));
    if (!fitsProgram(port, lower)) fail(label, "\"shapeFlexibility\" does not fit the program");
    // A default shape set earlier is kept when its rank agrees with the ranges; otherwise the
    // lower bounds replace it.
    if (c.shape.size() != lower.size()) c.shape = lower;
    return;
  }
  c.shapeConstraint.type = ShapeConstraint::Type::enumerated;
  c.shapeConstraint.enumeratedShapes.clear();
  for (const auto& a : *alternatives) {
    Shape shape;
    // No dimension is ranged at this point, so the lower bound is the size itself.
    for (const auto& r : a) shape.push_back(r.lowerBound);
    if (!fitsProgram(port, shape)) fail(label, "enumerated shape " + shapeString(shape) + " does not fit the program");
    c.shapeConstraint.enumeratedShapes.push_back(shape);
  }
  // Keeps the rule that the default shape is one of the enumerated ones: if it is not in the list,
  // the first alternative takes its place. The list is not empty, since empty alternatives were
  // refused at the top.
  if (std::find(c.shapeConstraint.enumeratedShapes.begin(), c.shapeConstraint.enumeratedShapes.end(), c.shape) ==
      c.shapeConstraint.enumeratedShapes.end())
    c.shape = c.shapeConstraint.enumeratedShapes.front();
}

// One entry of a published schema.
void applyEntry(std::map<std::string, FeatureDescription>& features, const std::vector<Port>& ports, const json& entry,
                const std::string& where, const char* kind, bool isInput) {
  // An entry can refine a feature but not add one: the name has to be in `features` already. The
  // shape is applied before the flexibility because applyFlexibility decides by c.shape whether to
  // keep the default.
  if (!entry.is_object()) fail(where, std::string("each ") + kind + " entry must be an object");
  const std::string name = text(entry, "name", where);
  if (name.empty()) fail(where, std::string("a ") + kind + " entry has no \"name\"");
  auto found = features.find(name);
  if (found == features.end()) fail(where, std::string("the program has no ") + kind + " named '" + name + "'");
  const std::string label = where + ": " + kind + " '" + name + "'";
  FeatureDescription& d = found->second;
  // Assigned even when the key is missing, so an entry without a description leaves an empty one.
  d.shortDescription = text(entry, "shortDescription", label);
  d.isOptional = flag(entry, "isOptional", label);
  // The remaining keys describe an array, so features without an array constraint stop here.
  if (!d.multiArrayConstraint) return;
  MultiArrayConstraint& c = *d.multiArrayConstraint;
  if (auto type = dataTypeNamed(text(entry, "dataType", label))) c.dataType = *type;
  const Port* port = findPort(ports, name);
  // A missing or empty "shape" leaves the shape already in the description.
  if (const std::string shapeText = text(entry, "shape", label); !shapeText.empty()) {
    const auto shape = parseShapeText(shapeText);
    if (!shape) fail(label, "\"shape\" cannot be read: " + shapeText);
    if (!fitsProgram(port, *shape)) fail(label, "\"shape\" " + shapeText + " does not fit the program");
    c.shape = *shape;
  }
  // Outputs and states end here, and "hasShapeFlexibility" is not read for them. An input also
  // stops here when the flag is unset, even if it carries a "shapeFlexibility" text.
  if (!isInput || !flag(entry, "hasShapeFlexibility", label)) return;
  if (const std::string flexibility = text(entry, "shapeFlexibility", label); !flexibility.empty()) {
    applyFlexibility(c, flexibility, port, label);
  } else if (port && !port->type.unknownRank && c.shape.size() == port->type.dims.size()) {
    // Flexible without a stated constraint: the program's open sizes stay open.
    for (std::size_t i = 0; i < c.shape.size(); ++i)
      if (port->type.dims[i] < 0) c.shape[i] = 0;
  }
}

// The published array form.
void applyPublic(ModelDescription& d, const json& root, const Executable& program, const std::string& functionName,
                 const std::string& where) {
  // Emptiness is tested first because front() on an empty array is undefined.
  if (root.empty() || !root.front().is_object()) fail(where, "expected an array holding one object");
  // A copy, since the schemas of the chosen function are written over the top-level ones below.
  json meta = root.front();
  // Several functions: the schemas of the one that runs.
  if (auto functions = meta.find("functions"); functions != meta.end() && functions->is_array()) {
    // The caller's function name wins over the file's default. If no entry has the wanted name,
    // the top-level schemas stay in force, as does any schema that the matching entry leaves out.
    std::string wanted = functionName;
    if (wanted.empty()) wanted = text(meta, "defaultFunctionName", where);
    for (const auto& f : *functions)
      if (f.is_object() && f.value("name", std::string()) == wanted)
        for (const char* key : {"inputSchema", "outputSchema", "stateSchema"})
          if (f.contains(key)) meta[key] = f[key];
  }
  d.author = text(meta, "author", where);
  d.shortDescription = text(meta, "shortDescription", where);
  d.version = text(meta, "version", where);
  d.generatedClassName = text(meta, "generatedClassName", where);
  d.computePrecision = text(meta, "computePrecision", where);
  // Both 9 and "9" are accepted. A present null is refused here, unlike in the text fields above.
  if (auto v = meta.find("specificationVersion"); v != meta.end()) {
    if (v->is_number_integer())
      d.specificationVersion = v->get<int>();
    else if (!v->is_string() || !parseSize(v->get<std::string>()))
      fail(where, "\"specificationVersion\" must be a number");
    else
      d.specificationVersion = static_cast<int>(*parseSize(v->get<std::string>()));
  }
  if (auto u = meta.find("userDefinedMetadata"); u != meta.end() && !u->is_null()) {
    if (!u->is_object()) fail(where, "\"userDefinedMetadata\" must be an object");
    // Strings are taken as they are, because dump() would add quotes and escapes. Other values are
    // kept as their JSON text, so a list [1, 2] becomes "[1,2]".
    for (const auto& [k, v] : u->items()) d.userDefined[k] = v.is_string() ? v.get<std::string>() : v.dump();
  }
  if (auto h = meta.find("mlProgramOperationTypeHistogram"); h != meta.end() && !h->is_null()) {
    if (!h->is_object()) fail(where, "\"mlProgramOperationTypeHistogram\" must be an object");
    for (const auto& [k, v] : h->items()) {
      if (!v.is_number_integer()) fail(where, "\"mlProgramOperationTypeHistogram\" must hold counts");
      d.operationTypeHistogram[k] = v.get<int>();
    }
  }
  // Shared by the three schemas. A missing or null one is skipped, which leaves those features as
  // the description had them.
  const auto schema = [&](const char* key, std::map<std::string, FeatureDescription>& features,
                          const std::vector<Port>& ports, const char* kind, bool isInput) {
    auto it = meta.find(key);
    if (it == meta.end() || it->is_null()) return;
    if (!it->is_array()) fail(where, "\"" + std::string(key) + "\" must be a list");
    for (const auto& entry : *it) applyEntry(features, ports, entry, where, kind, isInput);
  };
  schema("inputSchema", d.inputDescriptionsByName, program.inputs(), "input", true);
  schema("outputSchema", d.outputDescriptionsByName, program.outputs(), "output", false);
  schema("stateSchema", d.stateDescriptionsByName, program.states(), "state", false);
}

// Checks only that the value is a list of integers. Negative numbers pass, since -1 is valid as
// the upper bound of a size range; the callers check the rest.
Shape shapeOf(const json& value, const std::string& where) {
  if (!value.is_array()) fail(where, "must be a list of sizes");
  Shape shape;
  for (const auto& d : value) {
    if (!d.is_number_integer()) fail(where, "must hold integers");
    shape.push_back(d.get<std::int64_t>());
  }
  return shape;
}

// The runtime's former object form.
void applyOwn(ModelDescription& description, const json& meta, const std::vector<Port>& inputs,
              const std::string& where) {
  description.author = text(meta, "author", where);
  description.shortDescription = text(meta, "shortDescription", where);
  description.version = text(meta, "version", where);
  if (auto it = meta.find("userDefined"); it != meta.end()) {
    if (!it->is_object()) fail(where, "\"userDefined\" must be an object");
    for (const auto& [k, v] : it->items()) description.userDefined[k] = v.is_string() ? v.get<std::string>() : v.dump();
  }
  // Walks one section keyed by feature name. Names unknown to the description are errors, as in
  // applyEntry.
  auto section = [&](const char* key, std::map<std::string, FeatureDescription>& features, const char* kind) {
    auto it = meta.find(key);
    if (it == meta.end()) return;
    if (!it->is_object()) fail(where, "\"" + std::string(key) + "\" must be an object");
    for (const auto& [name, entry] : it->items()) {
      auto found = features.find(name);
      if (found == features.end()) fail(where, std::string("the program has no ") + kind + " named '" + name + "'");
      if (!entry.is_object()) fail(where, "\"" + name + "\" must be an object");
      FeatureDescription& d = found->second;
      d.shortDescription = text(entry, "shortDescription", where);
      if (auto o = entry.find("optional"); o != entry.end() && o->is_boolean()) d.isOptional = o->get<bool>();
      // Shapes are read for array inputs alone; outputs and states take just the description and
      // the optional mark.
      if (std::string_view(kind) != "input" || !d.multiArrayConstraint) continue;
      MultiArrayConstraint& c = *d.multiArrayConstraint;
      const std::string label = where + ": input '" + name + "'";
      const Port* port = findPort(inputs, name);
      // "enumeratedShapes" takes precedence, so a "shapeRange" beside it is not looked at.
      if (auto e = entry.find("enumeratedShapes"); e != entry.end()) {
        if (!e->is_array() || e->empty()) fail(label, "\"enumeratedShapes\" must list shapes");
        c.shapeConstraint.type = ShapeConstraint::Type::enumerated;
        for (const auto& s : *e) {
          Shape shape = shapeOf(s, label + " enumerated shape");
          if (!fitsProgram(port, shape))
            fail(label, "enumerated shape " + shapeString(shape) + " does not fit the program");
          c.shapeConstraint.enumeratedShapes.push_back(shape);
        }
        // The first listed shape becomes the default, unless a "shape" key further down replaces
        // it.
        c.shape = c.shapeConstraint.enumeratedShapes.front();
      } else if (auto r = entry.find("shapeRange"); r != entry.end()) {
        // The pair count is compared with the rank of the shape already held, so this has to
        // happen before c.shape is cleared.
        if (!r->is_array() || r->size() != c.shape.size())
          fail(label, "\"shapeRange\" needs one [lower, upper] pair per dimension");
        c.shapeConstraint.type = ShapeConstraint::Type::range;
        c.shape.clear();
        for (const auto& pair : *r) {
          Shape bounds = shapeOf(pair, label + " size range");
          // The length test comes first because it guards the two index reads. [1, -1] is
          // unbounded and passes, while [5, 3] is refused.
          if (bounds.size() != 2 || bounds[0] < 0 || (bounds[1] >= 0 && bounds[1] < bounds[0]))
            fail(label, "a size range is [lower, upper] with upper -1 for unbounded");
          c.shapeConstraint.sizeRangeForDimension.push_back(SizeRange{bounds[0], bounds[1]});
          // The default is rebuilt from the lower bounds, with 0 raised to 1, as applyFlexibility
          // does for the published form.
          c.shape.push_back(std::max<std::int64_t>(bounds[0], 1));
        }
      }
      // Read last so that an explicit default overrides the one derived from the enumerated shapes
      // or the ranges.
      if (auto s = entry.find("shape"); s != entry.end()) {
        Shape shape = shapeOf(*s, label + " shape");
        if (!fitsProgram(port, shape)) fail(label, "shape " + shapeString(shape) + " does not fit the program");
        c.shape = shape;
      }
    }
  };
  section("inputs", description.inputDescriptionsByName, "input");
  section("outputs", description.outputDescriptionsByName, "output");
  section("states", description.stateDescriptionsByName, "state");
}

}  // namespace

// Accepts what parseAlternative does, provided the sizes are fixed: "[1, 80, 1]" gives {1, 80, 1}
// and "1...3000" gives nullopt. Empty text gives an empty shape, not a failure.
std::optional<Shape> parseShapeText(const std::string& text) {
  const auto dims = parseAlternative(text);
  if (!dims) return std::nullopt;
  Shape shape;
  for (const auto& r : *dims) {
    if (r.lowerBound != r.upperBound) return std::nullopt;
    shape.push_back(r.lowerBound);
  }
  return shape;
}

void applyMetadata(ModelDescription& description, const std::filesystem::path& file, const Executable& program,
                   const std::string& functionName) {
  const std::string where = file.string();
  json meta;
  // Turns the JSON library's own exceptions into a ModelError that names the file.
  try {
    meta = parseJson(readFile(file, kMaxJsonFileBytes));
  } catch (const json::exception& e) {
    fail(where, e.what());
  }
  // The outermost value decides the form, so the function name matters just for the array form.
  if (meta.is_array()) return applyPublic(description, meta, program, functionName, where);
  if (!meta.is_object()) fail(where, "expected an array holding one object");
  applyOwn(description, meta, program.inputs(), where);
}

namespace {

// The format has fewer names than there are scalar types: floating types without a case of their
// own become "Float32" and the others, such as small integers, "Int32". Different types can
// therefore share a name.
std::string publicTypeName(ScalarType type) {
  switch (type) {
    case ScalarType::fp16: return "Float16";
    case ScalarType::fp64: return "Double";
    case ScalarType::int32: return "Int32";
    default: return isFloating(type) ? "Float32" : "Int32";
  }
}

// {"1", "80", "1...3000"} becomes "1 × 80 × 1...3000", which parseAlternative splits at the same
// sign.
std::string joinSizes(const std::vector<std::string>& sizes) {
  std::string out;
  for (std::size_t i = 0; i < sizes.size(); ++i) out += (i ? " " + kTimes + " " : "") + sizes[i];
  return out;
}

// Writes "[1, 80, 1]", and "[]" for a shape without dimensions; parseShapeText reads both back.
std::string shapeListText(const Shape& shape) {
  std::string out = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
  return out + "]";
}

// Builds one schema entry. The object keeps insertion order, so the order of the assignments at
// the end is the order of the keys in the file.
ordered_json schemaEntry(const MetadataFeature& f, const char* type, bool isInput) {
  // The default shape: the one given, else the first enumerated one, else the
  // lower bounds, else the program's sizes with open ones at 0.
  Shape shape = f.shape;
  for (auto& d : shape) d = std::max<std::int64_t>(d, 0);
  std::string flexibility;
  // Looks at f.shape and not at the local copy, whose negative sizes have just been raised to 0.
  const bool flexible = isInput && (std::any_of(f.shape.begin(), f.shape.end(), [](auto d) { return d < 0; }) ||
                                    !f.enumeratedShapes.empty() || !f.ranges.empty());
  // Enumerated shapes win over ranges when a feature has both. {1, 16000} and {1, 32000} become "1
  // × 16000 | 1 × 32000", and the first one is the default.
  if (isInput && !f.enumeratedShapes.empty()) {
    shape = f.enumeratedShapes.front();
    std::vector<std::string> alternatives;
    for (const auto& s : f.enumeratedShapes) {
      std::vector<std::string> sizes;
      for (auto d : s) sizes.push_back(std::to_string(d));
      alternatives.push_back(joinSizes(sizes));
    }
    for (std::size_t i = 0; i < alternatives.size(); ++i) flexibility += (i ? " | " : "") + alternatives[i];
  } else if (isInput && !f.ranges.empty()) {
    std::vector<std::string> sizes;
    shape.clear();
    for (const auto& r : f.ranges) {
      // Equal bounds are written as a plain size. An unbounded range comes out as "1...-1", which
      // parseAlternative reads as having no upper limit.
      sizes.push_back(r.lowerBound == r.upperBound
                          ? std::to_string(r.lowerBound)
                          : std::to_string(r.lowerBound) + "..." + std::to_string(r.upperBound));
      shape.push_back(std::max<std::int64_t>(r.lowerBound, 1));
    }
    flexibility = joinSizes(sizes);
  }
  // Applied after the branches above, so a given default overrides whatever they derived.
  if (f.defaultShape) shape = *f.defaultShape;
  std::vector<std::string> sizes;
  for (auto d : shape) sizes.push_back(std::to_string(d));
  ordered_json entry = ordered_json::object();
  if (std::string_view(type) != "State") entry["hasShapeFlexibility"] = flexible ? "1" : "0";
  entry["isOptional"] = "0";
  entry["dataType"] = publicTypeName(f.type);
  // For an fp32 array of {1, 80, 1} this gives "MultiArray (Float32 1 × 80 × 1)".
  entry["formattedType"] = std::string(type) + " (" + publicTypeName(f.type) + " " + joinSizes(sizes) + ")";
  entry["shortDescription"] = f.shortDescription;
  entry["shape"] = shapeListText(shape);
  entry["name"] = f.name;
  entry["type"] = type;
  // An input that is flexible merely through open sizes has the flag "1" but no text here.
  // applyEntry reads that combination back by setting the program's open sizes to 0.
  if (!flexibility.empty()) entry["shapeFlexibility"] = flexibility;
  return entry;
}

// Turns "ios18" into "Ios18". The cast to unsigned char is needed because toupper is undefined for
// negative values.
std::string capitalized(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

// Builds the object in the key order of the file and wraps it in an array. Empty author,
// description and version are left out, which text() reads back as empty.
std::string writeMetadata(const MetadataContent& content) {
  ordered_json meta = ordered_json::object();
  meta["metadataOutputVersion"] = "3.0";
  if (!content.author.empty()) meta["author"] = content.author;
  if (!content.shortDescription.empty()) meta["shortDescription"] = content.shortDescription;
  if (!content.version.empty()) meta["version"] = content.version;
  ordered_json outputs = ordered_json::array(), inputs = ordered_json::array(), states = ordered_json::array();
  for (const auto& f : content.outputs) outputs.push_back(schemaEntry(f, "MultiArray", false));
  meta["outputSchema"] = outputs;
  meta["modelParameters"] = ordered_json::array();
  // A program with states is marked 9, one without them 8.
  meta["specificationVersion"] = content.states.empty() ? 8 : 9;
  ordered_json histogram = ordered_json::object();
  // An opset "ios18" and an operation "conv" give the key "Ios18.conv".
  for (const auto& [op, count] : content.operations) histogram[capitalized(content.opset) + "." + op] = count;
  meta["mlProgramOperationTypeHistogram"] = histogram;
  // "Float32", or the floating and integer types in use: "Mixed (Float16, Float32, Int32)".
  std::vector<std::string> precisions;
  // Types are compared by their published name, so two scalar types that share "Int32" are listed
  // once.
  for (ScalarType t : content.valueTypes) {
    const std::string name = publicTypeName(t);
    if (std::find(precisions.begin(), precisions.end(), name) == precisions.end()) precisions.push_back(name);
  }
  // Sorting makes the text independent of the order in which the types were collected.
  std::sort(precisions.begin(), precisions.end());
  std::string precision;
  for (std::size_t i = 0; i < precisions.size(); ++i) precision += (i ? ", " : "") + precisions[i];
  meta["computePrecision"] = precisions.size() == 1 ? precision : "Mixed (" + precision + ")";
  meta["isUpdatable"] = "0";
  if (!content.states.empty()) {
    for (const auto& f : content.states) states.push_back(schemaEntry(f, "State", false));
    meta["stateSchema"] = states;
  }
  meta["modelType"] = {{"name", "MLModelType_mlProgram"}};
  meta["userDefinedMetadata"] = content.userDefined;
  for (const auto& f : content.inputs) inputs.push_back(schemaEntry(f, "MultiArray", true));
  meta["inputSchema"] = inputs;
  meta["generatedClassName"] = content.generatedClassName;
  meta["method"] = "predict";
  // The one-element array is what makes applyMetadata choose the published form when it reads the
  // file.
  return ordered_json::array({meta}).dump(2) + "\n";
}

}  // namespace mlrt::detail
