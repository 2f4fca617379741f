// A loaded model bundle and its predictions.
//
// A bundle is a folder <Name>.mlmodelc holding model.mil (the program text),
// coremldata.bin, weights/weight.bin when the program refers to stored
// weights, and optionally metadata.json (descriptions and shape constraints).
// Thread safety: a model is immutable once loaded; any number of threads may
// run predictions on one model at once (they share the runtime's worker
// threads), each with its own inputs, output backings and state object. A
// ModelState serves one prediction at a time: its lock is held for the whole
// prediction and for withMultiArray, so calls on one state queue. The
// asynchronous forms run on a thread of their own and keep the model alive
// until they finish.
#pragma once

#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "mlrt/FeatureProvider.hpp"
#include "mlrt/ModelConfiguration.hpp"
#include "mlrt/ModelDescription.hpp"
#include "mlrt/ModelError.hpp"

namespace mlrt {

namespace detail {
class Executable;
class ModelStateAccess;
}  // namespace detail

// Tensors that a stateful model carries from one prediction to the next
// (for example a key-value cache). Made by Model::makeState, zero-filled.
// One prediction at a time may use a state object; the others wait for its
// lock (see the thread safety note above).
class ModelState {
 public:
  std::set<std::string> stateNames() const;
  // Runs `body` on the state's array under the state's lock (reading or
  // writing between predictions). Throws ModelError (invalidState) for an
  // unknown name.
  void withMultiArray(const std::string& name, const std::function<void(MultiArray&)>& body);

 private:
  friend class Model;
  friend class detail::ModelStateAccess;
  const void* owner_ = nullptr;
  std::map<std::string, MultiArrayPtr> arrays_;
  std::mutex mutex_;
};

class Model : public std::enable_shared_from_this<Model> {
 public:
  // Loads a compiled bundle. Throws ModelError: bundleNotFound, missingFile,
  // invalidBundle, parseError (with the line and the reason),
  // unknownOperation, invalidProgram, invalidMetadata; every text names the
  // bundle.
  static std::shared_ptr<Model> load(const std::filesystem::path& bundle, const ModelConfiguration& configuration = {});

  // Compiles an uncompiled model package (<Name>.mlpackage: Manifest.json
  // and Data/ with model.mil, weights/ and metadata.json) into
  // <Name>.mlmodelc inside a new temporary folder and returns the bundle's
  // path. The caller moves or removes it. Throws ModelError (compileFailed).
  static std::filesystem::path compileModel(const std::filesystem::path& package);

  ~Model();

  const std::filesystem::path& url() const { return url_; }
  const ModelDescription& modelDescription() const { return description_; }
  const ModelConfiguration& configuration() const { return configuration_; }

  // One prediction. Outputs without a backing are new arrays; outputs with
  // a backing are written into it and returned as that same array.
  FeatureProviderPtr prediction(const FeatureProvider& input, const PredictionOptions& options = {}) const;
  // A prediction of a stateful model: reads and updates the state's tensors.
  FeatureProviderPtr prediction(const FeatureProvider& input, ModelState& state,
                                const PredictionOptions& options = {}) const;
  // One prediction per input, in order. Output backings do not apply here.
  ArrayBatchProvider predictions(const BatchProvider& inputs, const PredictionOptions& options = {}) const;

  // The same prediction on a worker thread.
  std::future<FeatureProviderPtr> predictionAsync(FeatureProviderPtr input, PredictionOptions options = {}) const;
  // Calls `completion` on a worker thread with the outputs, or with the error.
  void prediction(FeatureProviderPtr input, PredictionOptions options,
                  std::function<void(FeatureProviderPtr, std::exception_ptr)> completion) const;

  // A fresh state object for this model (zero-filled tensors).
  std::shared_ptr<ModelState> makeState() const;

 private:
  Model() = default;
  FeatureProviderPtr run(const FeatureProvider& input, ModelState* state, const PredictionOptions& options) const;

  std::filesystem::path url_;
  ModelConfiguration configuration_;
  ModelDescription description_;
  std::unique_ptr<detail::Executable> executable_;
};

}  // namespace mlrt
