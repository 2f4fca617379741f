/*
 * Runs single operations through the whole runtime: a small bundle is written, loaded and asked
 * for a prediction. expectFamilyMatchesReference reads recorded cases from a folder and compares
 * the outputs with stored arrays, reporting differences as test failures. runOperation takes its
 * tensors from the test and returns the outputs, letting exceptions through so that errorOf can
 * turn a refusal into text. Both name the results out0, out1 and so on, in the operation's order.
 */
#include "ReferenceCases.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cmath>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "Npy.hpp"
#include "support/TestSupport.hpp"

namespace mlrt::testing {
namespace {

std::filesystem::path familyFolder(const std::string& family) {
  return std::filesystem::path(MURMELO_TEST_FIXTURES) / "ops" / family;
}

// The cases write "bool", which is handled here before the runtime's own names are looked up.
ScalarType typeNamed(const std::string& name) {
  if (name == "bool") return ScalarType::boolean;
  const auto type = scalarTypeFromName(name);
  if (!type) throw std::runtime_error("unknown dtype " + name);
  return *type;
}

// The way a number is written decides its type: 1 becomes an int and 1.0 a float. The type of a
// list follows its first element, so a list of floats has to start with one written as a float. An
// empty list becomes a list of integers.
Arg literalArg(const nlohmann::json& value) {
  if (value.is_boolean()) return Arg(value.get<bool>());
  if (value.is_number_integer()) return Arg(value.get<int>());
  if (value.is_number_float()) return Arg(value.get<float>());
  if (value.is_string()) return Arg(value.get<std::string>());
  if (value.is_array()) {
    const auto n = static_cast<std::int64_t>(value.size());
    if (!value.empty() && value[0].is_boolean()) {
      std::vector<std::int32_t> flags;
      for (const auto& v : value) flags.push_back(v.get<bool>() ? 1 : 0);
      return Arg(Tensor::ints(std::move(flags), {n}, ScalarType::boolean));
    }
    if (!value.empty() && value[0].is_number_float()) {
      std::vector<float> floats;
      for (const auto& v : value) floats.push_back(v.get<float>());
      return Arg(Tensor::floats(std::move(floats), {n}));
    }
    std::vector<std::int64_t> ints;
    for (const auto& v : value) ints.push_back(v.get<std::int64_t>());
    return Arg(ints);
  }
  throw std::runtime_error("unsupported argument " + value.dump());
}

// A failed ASSERT leaves just this function, so the remaining cases of the family still run. The
// trace adds the case name to each failure.
void runCase(const std::filesystem::path& folder, const nlohmann::json& c) {
  const std::string name = c["name"];
  SCOPED_TRACE(name);
  BundleWriter w;
  Args args;
  std::map<std::string, Var> vars;
  std::map<std::string, FeatureValue> features;
  for (const auto& input : c["inputs"]) {
    auto array = npy::read(folder / input["file"].get<std::string>());
    const ScalarType type = typeNamed(input["dtype"]);
    const Var v = w.input(input["name"], type, array->shape());
    vars[v.name] = v;
    // An input without "arg" is not passed directly; it can still be used through one of the lists
    // below, which look it up in vars by name.
    if (input.contains("arg")) args.emplace_back(input["arg"], v);
    features[v.name] = array;
  }
  for (const auto& constant : c["constants"]) {
    auto array = npy::read(folder / constant["file"].get<std::string>());
    // The case decides the type of the constant, not the file that holds its values.
    const Tensor value = Tensor::fromMultiArray(*array).cast(typeNamed(constant["dtype"]));
    const Var v = w.constant(constant["name"], value);
    vars[v.name] = v;
    if (constant.contains("arg")) args.emplace_back(constant["arg"], v);
  }
  // Arguments that take several values, each of which has to be declared above as an input or
  // constant; at() throws for an unknown name.
  for (const auto& [arg, names] : c["lists"].items()) {
    std::vector<Var> list;
    for (const auto& n : names) list.push_back(vars.at(n.get<std::string>()));
    args.emplace_back(arg, Arg(list));
  }
  for (const auto& [arg, value] : c["args"].items()) args.emplace_back(arg, literalArg(value));
  std::vector<std::string> names;
  for (std::size_t i = 0; i < c["outputs"].size(); ++i) names.push_back("out" + std::to_string(i));
  std::shared_ptr<Model> model;
  TempDir dir;
  try {
    for (const auto& v : w.ops(c["op"], args, names)) w.output(v);
    model = writeAndLoad(w, dir);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "cannot build the model: " << e.what();
    return;
  }
  FeatureProviderPtr out;
  try {
    out = model->prediction(DictionaryFeatureProvider(features));
  } catch (const std::exception& e) {
    ADD_FAILURE() << "prediction failed: " << e.what();
    return;
  }
  const double tolerance = c["tolerance"];
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const auto expected = npy::read(folder / c["outputs"][i]["file"].get<std::string>());
    const auto got = out->multiArray(names[i]);
    ASSERT_TRUE(got);
    // .npy files read rank 0 as [1].
    if (!(got->shape().empty() && expected->shape() == Shape{1})) {
      // The shapes have to agree before the values are compared, because the loop below uses the
      // index of one array for both.
      ASSERT_EQ(got->shape(), expected->shape());
    }
    const auto g = got->toFloats(), e = expected->toFloats();
    int reported = 0;
    for (std::size_t k = 0; k < g.size() && reported < 5; ++k) {
      // The tolerance is absolute near zero and relative for large values: 0.001 allows 0.001
      // around 0 and 0.01 around 9.
      const double allowed = tolerance * (1.0 + std::fabs(e[k]));
      // A comparison with NaN is false, so a NaN would pass the first test. The second makes it a
      // failure unless both sides are NaN.
      if (std::fabs(static_cast<double>(g[k]) - e[k]) > allowed || std::isnan(g[k]) != std::isnan(e[k])) {
        ADD_FAILURE() << "value " << k << ": " << g[k] << " where the reference has " << e[k];
        ++reported;
      }
    }
  }
}

}  // namespace

void expectFamilyMatchesReference(const std::string& family) {
  const auto folder = familyFolder(family);
  std::ifstream in(folder / "cases.json");
  // Missing fixtures, or an empty list of cases, are failures; otherwise a family without data
  // would pass with nothing tested.
  ASSERT_TRUE(in) << "no fixtures at " << folder << " (tools/opref/make_op_fixtures.py writes them)";
  const auto cases = nlohmann::json::parse(in);
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) runCase(folder, c);
}

std::vector<MultiArrayPtr> runOperation(const std::string& type, const OpRun& run) {
  TempDir dir;
  BundleWriter w;
  Args args;
  std::map<std::string, FeatureValue> features;
  for (const auto& [name, t] : run.inputs) {
    args.emplace_back(name, w.input(name, t.type(), t.shape()));
    // The input is declared with the tensor's own type, while its values travel as float32 or
    // int32.
    auto a = MultiArray::make(t.shape(), t.isFloat() ? DataType::float32 : DataType::int32);
    if (t.isFloat())
      a->assign(t.floatValues());
    else
      a->assign(t.intValues());
    features[name] = a;
  }
  for (const auto& a : run.args) args.push_back(a);
  std::vector<std::string> names;
  for (int i = 0; i < run.outputs; ++i) names.push_back("out" + std::to_string(i));
  for (const auto& v : w.ops(type, args, names)) w.output(v);
  auto model = writeAndLoad(w, dir);
  auto out = model->prediction(DictionaryFeatureProvider(features));
  std::vector<MultiArrayPtr> arrays;
  for (const auto& n : names) arrays.push_back(out->multiArray(n));
  return arrays;
}

// An empty result means that nothing was thrown. Exceptions other than ModelError are passed on
// and fail the test that called.
std::string errorOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const ModelError& e) {
    return e.what();
  }
  return {};
}

std::shared_ptr<Model> loadProgram(const std::string& text) {
  // The process id keeps test programs running side by side apart, and the counter separates the
  // calls within one of them.
  static int counter = 0;
  const auto folder = std::filesystem::temp_directory_path() /
                      ("mlrt-ops-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".mlmodelc");
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "model.mil") << text;
  // The folder is removed whether the load succeeds or throws. On success the model is returned
  // after its folder is gone, so it must not need the files any more.
  try {
    auto model = Model::load(folder);
    std::filesystem::remove_all(folder);
    return model;
  } catch (...) {
    std::filesystem::remove_all(folder);
    throw;
  }
}

}  // namespace mlrt::testing
