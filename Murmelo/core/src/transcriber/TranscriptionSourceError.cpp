/*
 * Builds the errors for models that cannot be fetched or found, and words them for the person at
 * the machine. The factories here pass make() a function that fills the fields their kind needs;
 * describe() later picks the text by kind() and, for a folder, by problem_. The helpers before
 * them turn file lists and error details into parts of a sentence.
 */
#include "murmelo/transcriber/TranscriptionSourceError.hpp"

#include <filesystem>

namespace murmelo {

namespace {

constexpr std::string_view kBundleSuffix = ".mlmodelc";

// "a, b and c".
std::string listed(const std::vector<std::string>& items) {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The last item gets " and " instead of a comma, so two items read "a and b". One item stands
    // alone and an empty list gives an empty text.
    if (i > 0) text += i + 1 == items.size() ? " and " : ", ";
    text += items[i];
  }
  return text;
}

// The set's files as a person reads them: the bundles by name, then the
// rest ("Preprocessor, Encoder (.mlmodelc) and vocab.json").
std::string setFiles(const std::vector<std::string>& files) {
  std::vector<std::string> bundles;
  std::vector<std::string> items;
  for (const std::string& file : files) {
    if (file.ends_with(kBundleSuffix)) {
      bundles.push_back(file.substr(0, file.size() - kBundleSuffix.size()));
    } else {
      items.push_back(file);
    }
  }
  if (!bundles.empty()) {
    std::string joined;
    for (const std::string& bundle : bundles) joined += (joined.empty() ? "" : ", ") + bundle;
    // All bundles become a single first item that names the suffix once, so listed() puts " and "
    // only between plain files or ahead of one. Two bundles alone read "A, B (.mlmodelc)".
    items.insert(items.begin(), joined + " (" + std::string(kBundleSuffix) + ")");
  }
  return listed(items);
}

// `text` ending as a sentence.
std::string sentence(std::string text) {
  // Keeps a detail that already ends in a full stop from getting a second one; an empty text stays
  // empty.
  if (!text.empty() && text.back() != '.') text += '.';
  return text;
}

}  // namespace

TranscriptionSourceError TranscriptionSourceError::modelHubUnreachable(std::string hub, std::string detail,
                                                                       std::string downloaded) {
  return make(Kind::modelHubUnreachable, [&](TranscriptionSourceError& e) {
    // What place_ holds depends on the kind: the hub's address here, the folder as it was given in
    // noModelsInFolder().
    e.place_ = std::move(hub);
    e.detail_ = std::move(detail);
    e.downloaded_ = std::move(downloaded);
  });
}

TranscriptionSourceError TranscriptionSourceError::noModelsInFolder(FolderProblem problem, std::string given,
                                                                    std::string family,
                                                                    std::vector<std::string> expected,
                                                                    std::vector<std::string> missing,
                                                                    std::string downloaded) {
  return make(Kind::noModelsInFolder, [&](TranscriptionSourceError& e) {
    e.problem_ = problem;
    e.place_ = std::move(given);
    // The path where the set is expected, which can differ from the given folder in place_.
    e.folder_ = std::move(family);
    e.expected_ = std::move(expected);
    e.missing_ = std::move(missing);
    e.downloaded_ = std::move(downloaded);
  });
}

std::string TranscriptionSourceError::describe() const {
  // What a person without the set can do: the models of a machine that has
  // downloaded them, or the download. Offline, the copy goes into the default
  // folder: a start from the menu or at login, without --models, finds it.
  const std::string download = "; or start Murmelo without --models to download them from the model hub.";
  const std::string copy = downloaded_ + " from a machine where Murmelo has downloaded them";
  switch (kind()) {
    case Kind::modelHubUnreachable:
      return "Could not reach the model hub at " + place_ + ": " + sentence(detail_) +
             " The models are downloaded from it once, into " + downloaded_ +
             ". Get online and restart Murmelo; or copy that folder there from a machine that has it, which every "
             "start finds; or set REGISTRY_URL to a mirror of the hub.";
    case Kind::noModelsInFolder: {
      // Only the last component, so "/m/x" gives "x". A trailing slash would make it empty, so
      // folder_ has to come without one.
      const std::string name = std::filesystem::path(folder_).filename().string();
      switch (problem_) {
        case FolderProblem::noFolder:
        case FolderProblem::noModels:
          // Both problems need the same advice and differ only in how the sentence opens.
          return (problem_ == FolderProblem::noFolder ? "There is no folder " : "No models in ") + place_ +
                 ". Point --models at a folder " + name + " holding " + setFiles(expected_) + ": a copy of " + copy +
                 download;
        case FolderProblem::misnamed:
          return "The models in " + place_ + " must be in a folder named " + name + ": rename it, or move them into " +
                 folder_ + ".";
        case FolderProblem::incomplete:
          // The verb follows the number of files, not of the items setFiles() makes of them: two
          // missing bundles form one item but still take "are".
          return "The models in " + folder_ + " are incomplete: " + setFiles(missing_) +
                 (missing_.size() == 1 ? " is" : " are") + " missing. Copy the whole of " + copy + download;
      }
      // Reached only when problem_ holds none of the enumerators. The switch has no default label,
      // so a compiler can warn about a newly added one that is not handled.
      return {};
    }
    case Kind::notAudio: return "The file cannot be read as audio (" + detail_ + ").";
  }
  return {};
}

}  // namespace murmelo
