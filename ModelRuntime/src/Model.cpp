/*
 * Loads a model bundle into an executable program and runs predictions on it on the CPU. The
 * prediction overloads, plain, batched or on another thread, lead to one private run(), which
 * turns named features into tensors in the executable's input order, executes, and turns results
 * back into named features. Arrays are read or returned without copying where type, layout and
 * ownership allow, so much of the code decides who may share or write a buffer. A stateful model
 * needs a state object from makeState(), whose mutex is held while the program executes and whose
 * arrays are read and written through ModelStateAccess.
 */
#include "mlrt/Model.hpp"

#include "Blas.hpp"

#include <fstream>
#include <sstream>
#include <thread>

#include "BlobStorage.hpp"
#include "Buffers.hpp"
#include "BundleLoading.hpp"
#include "Executable.hpp"
#include "JsonFile.hpp"
#include "Parallel.hpp"
#include "TensorStorage.hpp"
#include "ThreadPool.hpp"
#include "unilog/Log.hpp"

namespace mlrt {
namespace detail {

// Types without a case of their own widen to the nearest array type: other floating types become
// float32, everything else int32.
DataType arrayTypeOf(ScalarType type) {
  switch (type) {
    case ScalarType::fp16: return DataType::float16;
    case ScalarType::fp32: return DataType::float32;
    case ScalarType::fp64: return DataType::float64;
    default: return isFloating(type) ? DataType::float32 : DataType::int32;
  }
}

// float32 breaks out to the final return, which also gives the function a result for a value
// outside the enum.
ScalarType scalarTypeOf(DataType type) {
  switch (type) {
    case DataType::float16: return ScalarType::fp16;
    case DataType::float64: return ScalarType::fp64;
    case DataType::int32: return ScalarType::int32;
    case DataType::float32: break;
  }
  return ScalarType::fp32;
}

// Gives a running program access to the arrays of one ModelState. It takes no lock itself, so the
// caller must hold the state's mutex for as long as this object is in use, as Model::run does.
class ModelStateAccess : public StateAccess {
 public:
  explicit ModelStateAccess(ModelState& state) : state_(state) {}

  // float32 and int32 states are read where they lie; others are converted.
  Tensor read(const std::string& name) override {
    const MultiArrayPtr& a = array(name);
    // storage() is non-null only for float32 and int32, so testing for float32 is enough to pick
    // the scalar type. The array is passed along as owner, which raises its use count and is what
    // write() later looks at.
    if (const void* data = storage(name))
      return TensorStorage::inPlace(a->dataType() == DataType::float32 ? ScalarType::fp32 : ScalarType::int32,
                                    a->shape(), a, data);
    return Tensor::fromMultiArray(*a);
  }

  // Replaces the whole contents of a state; the shape has to match exactly. Three cases follow:
  // the value already lies in the state's storage, someone else still holds the array, or it can
  // be overwritten directly. The count() test is there because equal data pointers prove nothing
  // for empty arrays.
  void write(const std::string& name, const Tensor& value) override {
    MultiArrayPtr& target = array(name);
    if (value.shape() != target->shape())
      throw ModelError(ModelError::Kind::invalidState, "cannot write shape " + shapeString(value.shape()) +
                                                           " into state '" + name + "' of shape " +
                                                           shapeString(target->shape()));
    // Written in place already (see slice_update).
    if (TensorStorage::data(value) == target->data() && target->count() > 0) return;
    // Values read before still see the old contents: the state moves to new storage.
    if (target.use_count() > 1) target = MultiArray::make(target->shape(), target->dataType());
    // By now the map is the only holder of the array. If an earlier read still held it (use count
    // 2), the target was swapped for a fresh array and that reader keeps the old one.
    value.writeTo(*target);
  }

  // Returns null when the state cannot be used in place: another element type such as float16,
  // gaps between elements, or no elements at all. Callers then have to go through a converted
  // copy.
  const void* storage(const std::string& name) override {
    const MultiArrayPtr& a = array(name);
    const bool shared =
        (a->dataType() == DataType::float32 || a->dataType() == DataType::int32) && a->isContiguous() && a->count() > 0;
    return shared ? a->data() : nullptr;
  }

 private:
  // Returns a reference to the map entry, not a copy: write() assigns through it to replace the
  // array, and a copy would also inflate the use count it checks.
  MultiArrayPtr& array(const std::string& name) {
    auto it = state_.arrays_.find(name);
    if (it == state_.arrays_.end()) throw ModelError(ModelError::Kind::invalidState, "no state named '" + name + "'");
    return it->second;
  }
  ModelState& state_;
};

}  // namespace detail

namespace {

using detail::Port;

const unilog::Logger& logger() {
  static const unilog::Logger log("ModelRuntime", "Model");
  return log;
}

}  // namespace

std::set<std::string> ModelState::stateNames() const {
  std::set<std::string> names;
  for (const auto& [name, array] : arrays_) names.insert(name);
  return names;
}

// The lock is held while body runs, so a prediction on the same state from another thread waits
// for it. Don't keep the reference after body returns, since a later write may move the state to a
// different array.
void ModelState::withMultiArray(const std::string& name, const std::function<void(MultiArray&)>& body) {
  std::lock_guard lock(mutex_);
  auto it = arrays_.find(name);
  if (it == arrays_.end()) throw ModelError(ModelError::Kind::invalidState, "no state named '" + name + "'");
  body(*it->second);
}

// Defined here, where Executable is a complete type, because the unique_ptr holding it needs that
// to delete it.
Model::~Model() = default;

std::shared_ptr<Model> Model::load(const std::filesystem::path& bundle, const ModelConfiguration& configuration) {
  detail::BlobFileReader blobs(bundle, (bundle / "model.mil").string());
  detail::ParsedBundle parsed = detail::parseBundle(bundle, configuration.functionName, blobs);
  // The model must be owned by a shared_ptr, since the asynchronous predictions call
  // shared_from_this().
  std::shared_ptr<Model> model(new Model());
  model->url_ = bundle;
  model->configuration_ = configuration;
  // A count of zero or less leaves the shared worker pool as it is.
  if (configuration.threadCount > 0) detail::workerPool().grow(configuration.threadCount);
  // Copied before the function is moved into the executable on the next line; the description
  // still needs the name.
  const std::string functionName = parsed.function->name;
  model->executable_ = std::make_unique<detail::Executable>(std::move(*parsed.function), parsed.programFile.string());
  model->description_ = detail::describeBundle(bundle, *model->executable_, functionName);
  logger().info("Loaded " + bundle.filename().string() + " (" + std::to_string(model->executable_->operationCount()) +
                " operations) with compute units " + std::string(computeUnitsName(configuration.computeUnits)) +
                ", low-precision accumulation " +
                (configuration.allowLowPrecisionAccumulationOnGPU ? "allowed" : "off") + "; running on the CPU");
  return model;
}

namespace {

// A contiguous float32 or int32 array is read where it lies for the length
// of the prediction; other arrays are converted. A handed-over array's
// storage may be written too (see PredictionOptions::reusableInputs).
Tensor inputTensor(const MultiArrayPtr& array, bool handedOver) {
  // Empty arrays also take the converting path at the end.
  if (array->isContiguous() && array->count() > 0) {
    const bool f32 = array->dataType() == DataType::float32;
    if (f32 || array->dataType() == DataType::int32) {
      const ScalarType type = f32 ? ScalarType::fp32 : ScalarType::int32;
      if (handedOver)
        return detail::TensorStorage::inPlace(type, array->shape(), detail::handOver(array), array->data());
      return detail::TensorStorage::inPlace(type, array->shape(), array, array->data());
    }
  }
  return Tensor::fromMultiArray(*array);
}

// A result that nothing else holds and whose values the runtime computed
// becomes the output array's storage (a handed-over input written where it
// lies comes back as that array); anything else is copied into a new array.
MultiArrayPtr outputArray(const Tensor& t) {
  // Decides between handing out the result's own storage and copying. Example: an fp16 result maps
  // to a float16 array, so sameLayout is false and it is copied; an fp32 result that nobody else
  // holds is passed on as it is.
  const DataType type = detail::arrayTypeOf(t.type());
  // Bound by reference on purpose: a copy of the owner would raise the use count and the test for
  // 1 below would fail.
  const auto& owner = detail::TensorStorage::owner(t);
  const bool sameLayout = t.isFloat() ? type == DataType::float32 : type == DataType::int32;
  // Two results sharing one buffer give a count of at least 2, so each gets its own copy and
  // callers cannot change one output through another.
  if (sameLayout && detail::isWritable(owner) && owner.use_count() == 1) {
    // The input array itself is returned only if the result covers it exactly: same start, shape
    // and type. Otherwise the storage is wrapped below.
    if (MultiArrayPtr input = detail::handedOverArray(owner); input &&
                                                              input->data() == detail::TensorStorage::data(t) &&
                                                              input->shape() == t.shape() && input->dataType() == type)
      return input;
    // The lambda captures the owner, so the buffer outlives the tensor and is released through the
    // new array. Dropping const is justified by the isWritable and use count tests above.
    return MultiArray::wrap(const_cast<void*>(detail::TensorStorage::data(t)), t.shape(), type,
                            MultiArray::contiguousStrides(t.shape()), [keep = owner](void*) mutable { keep.reset(); });
  }
  MultiArrayPtr array = MultiArray::make(t.shape(), type);
  t.writeTo(*array);
  return array;
}

// Values that are not the runtime's own (an input array read in place, a
// stored constant) as a copy of their own.
Tensor detached(const Tensor& t) {
  if (t.isString() || detail::isBuffer(detail::TensorStorage::owner(t))) return t;
  return t.isFloat() ? Tensor(t.type(), t.shape(), t.asFloats()) : Tensor(t.type(), t.shape(), t.asInts());
}

// Checks one feature against its port and converts it to the port's scalar type. Multi-arrays must
// satisfy both the described constraint and the program's own dimensions; plain numbers start as
// rank 0 tensors and are reshaped if needed.
Tensor toTensorForInput(const FeatureValue& value, const Port& port, const FeatureDescription& description,
                        bool handedOver) {
  const std::string& name = port.name;
  Tensor tensor;
  switch (value.type()) {
    case FeatureType::multiArray: {
      const MultiArray& array = *value.multiArrayValue();
      const auto& c = *description.multiArrayConstraint;
      bool fits = c.accepts(array.shape());
      // A negative dimension accepts any size: dims {1, -1} take shape [1, 7] but not [2, 7]. The
      // rank is compared first, which keeps the loop from indexing past dims.
      if (fits && !port.type.unknownRank) {
        fits = array.shape().size() == port.type.dims.size();
        for (std::size_t i = 0; fits && i < array.shape().size(); ++i)
          fits = port.type.dims[i] < 0 || port.type.dims[i] == array.shape()[i];
      }
      if (!fits) {
        std::string expected;
        if (c.shapeConstraint.type == ShapeConstraint::Type::enumerated) {
          for (const auto& s : c.shapeConstraint.enumeratedShapes)
            expected += (expected.empty() ? "" : " or ") + detail::shapeString(s);
        } else {
          // Flexible dimensions print as a question mark, so {1, -1} reads "[1, ?]".
          expected = "[";
          for (std::size_t i = 0; i < port.type.dims.size(); ++i)
            expected +=
                (i ? ", " : "") + (port.type.dims[i] < 0 ? std::string("?") : std::to_string(port.type.dims[i]));
          expected += "]";
        }
        throw ModelError(ModelError::Kind::invalidInput, "input '" + name + "' has shape " +
                                                             detail::shapeString(array.shape()) + " where " + expected +
                                                             " is expected");
      }
      tensor = inputTensor(value.multiArrayValue(), handedOver);
      break;
    }
    case FeatureType::int64:
      tensor = Tensor(ScalarType::int32, {}, std::vector<std::int32_t>{static_cast<std::int32_t>(value.int64Value())});
      break;
    case FeatureType::double_: tensor = Tensor::scalar(static_cast<float>(value.doubleValue())); break;
    default:
      throw ModelError(ModelError::Kind::invalidInput,
                       "input '" + name + "' must be a multi-array, not " + std::string(featureTypeName(value.type())));
  }
  // A single number fits a port that holds exactly one element: dims {1, 1} turn it into shape [1,
  // 1], while dims {3} are refused.
  if (tensor.rank() == 0 && !port.type.dims.empty()) {
    if (detail::elementCount(Shape(port.type.dims.begin(), port.type.dims.end())) != 1)
      throw ModelError(ModelError::Kind::invalidInput, "input '" + name + "' needs a multi-array, not a single number");
    tensor = tensor.reshaped(Shape(port.type.dims.size(), 1));
  }
  return tensor.cast(port.type.scalar);
}

}  // namespace

// Shared path of the predictions. A null state means a stateless call, which a model with states
// refuses before any input is converted.
FeatureProviderPtr Model::run(const FeatureProvider& input, ModelState* state, const PredictionOptions& options) const {
  // The timer and the session are named locals so that both last until run() returns.
  const detail::PredictionTimer timer;
  const detail::ThreadPool::Session session(configuration_.threadCount);
  if (!executable_->states().empty() && !state)
    throw ModelError(ModelError::Kind::invalidState,
                     url_.filename().string() + " is stateful: pass a state object made by makeState()");
  // States are tied to the Model instance that made them, compared by address; loading the same
  // bundle twice gives models that cannot exchange states.
  if (state && state->owner_ != this)
    throw ModelError(ModelError::Kind::invalidState, "the state object belongs to another model");
  std::vector<Tensor> inputs;
  // Inputs are matched by name but passed by position, so this order must stay that of the
  // executable. An undefined value counts as missing.
  for (const auto& port : executable_->inputs()) {
    auto value = input.featureValue(port.name);
    if (!value || value->isUndefined()) throw ModelError(ModelError::Kind::missingInput, port.name);
    inputs.push_back(toTensorForInput(*value, port, description_.inputDescriptionsByName.at(port.name),
                                      options.reusableInputs.count(port.name) > 0));
  }
  std::vector<Tensor> results;
  if (state) {
    // Held for the whole execution, so predictions sharing a state run one after another; released
    // before the outputs are built.
    std::lock_guard lock(state->mutex_);
    detail::ModelStateAccess access(*state);
    results = executable_->run(std::move(inputs), &access);
  } else {
    results = executable_->run(std::move(inputs), nullptr);
  }
  // A backing array may be one of the inputs, read in place by a result:
  // such results are copied before any output is written.
  if (!options.outputBackings.empty())
    for (Tensor& t : results) t = detached(t);
  std::map<std::string, FeatureValue> outputs;
  const auto& ports = executable_->outputs();
  // results[i] belongs to ports[i].
  for (std::size_t i = 0; i < ports.size(); ++i) {
    const Tensor& t = results[i];
    if (t.isString()) {
      outputs[ports[i].name] = FeatureValue::string(t.stringValue());
      continue;
    }
    MultiArrayPtr array;
    // A null backing is treated as if none had been given.
    if (auto it = options.outputBackings.find(ports[i].name); it != options.outputBackings.end() && it->second) {
      array = it->second;
      // Checked output by output, so backings of earlier outputs may already be filled when this
      // throws.
      if (array->shape() != t.shape())
        throw ModelError(ModelError::Kind::invalidInput, "the output backing of '" + ports[i].name + "' has shape " +
                                                             detail::shapeString(array->shape()) +
                                                             " but the output has shape " +
                                                             detail::shapeString(t.shape()));
      t.writeTo(*array);
    } else {
      array = outputArray(t);
    }
    outputs[ports[i].name] = FeatureValue(array);
  }
  return std::make_shared<DictionaryFeatureProvider>(std::move(outputs));
}

FeatureProviderPtr Model::prediction(const FeatureProvider& input, const PredictionOptions& options) const {
  return run(input, nullptr, options);
}

FeatureProviderPtr Model::prediction(const FeatureProvider& input, ModelState& state,
                                     const PredictionOptions& options) const {
  return run(input, &state, options);
}

// Runs the items one after another, without state. The first failure ends the batch and discards
// the results so far; an empty batch gives an empty provider.
ArrayBatchProvider Model::predictions(const BatchProvider& inputs, const PredictionOptions&) const {
  std::vector<FeatureProviderPtr> results;
  results.reserve(inputs.count());
  for (std::size_t i = 0; i < inputs.count(); ++i) {
    FeatureProviderPtr in = inputs.features(i);
    if (!in) throw ModelError(ModelError::Kind::missingInput, "batch item " + std::to_string(i) + " has no features");
    results.push_back(run(*in, nullptr, {}));
  }
  return ArrayBatchProvider(std::move(results));
}

// The captured self keeps the model alive until the task ends. Errors, including a null input, are
// thrown by the future's get(). A future from std::async waits for its task when destroyed, so
// dropping it blocks the caller.
std::future<FeatureProviderPtr> Model::predictionAsync(FeatureProviderPtr input, PredictionOptions options) const {
  auto self = shared_from_this();
  return std::async(std::launch::async, [self, input = std::move(input), options = std::move(options)] {
    if (!input) throw ModelError(ModelError::Kind::missingInput, "no input provider");
    return self->prediction(*input, options);
  });
}

// Runs on a detached thread and calls completion on that thread, with either a result or an error
// set and the other null.
void Model::prediction(FeatureProviderPtr input, PredictionOptions options,
                       std::function<void(FeatureProviderPtr, std::exception_ptr)> completion) const {
  auto self = shared_from_this();
  std::thread([self, input = std::move(input), options = std::move(options), completion = std::move(completion)] {
    FeatureProviderPtr result;
    std::exception_ptr error;
    try {
      if (!input) throw ModelError(ModelError::Kind::missingInput, "no input provider");
      result = self->prediction(*input, options);
    } catch (...) {
      error = std::current_exception();
    }
    // Called outside the try block: completion must not throw, because an exception leaving a
    // thread terminates the process.
    if (completion) completion(std::move(result), error);
  }).detach();
}

// Creates one array per state port. The owner is a plain pointer used for the check in run(), so a
// state does not keep its model alive.
std::shared_ptr<ModelState> Model::makeState() const {
  auto state = std::make_shared<ModelState>();
  state->owner_ = this;
  for (const auto& port : executable_->states())
    state->arrays_[port.name] =
        MultiArray::make(Shape(port.type.dims.begin(), port.type.dims.end()), detail::arrayTypeOf(port.type.scalar));
  return state;
}

}  // namespace mlrt
