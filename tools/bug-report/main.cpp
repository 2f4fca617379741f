// bug-report: sends one bug report the way the app does, and prints the
// service's receipt as "id=… created_at=…", or the error text (exit code 1).
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logcollector/AppFacts.hpp"
#include "logcollector/Attachments.hpp"
#include "logcollector/Iso8601.hpp"
#include "logcollector/LogCollector.hpp"
#include "support/command_line.hpp"

namespace {

constexpr const char* kUsage =
    "usage: bug-report --endpoint URL --title T [--description D] [--attach FILE]... [--no-logs]\n"
    "                  [--bundle-id ID] [--api-key KEY]\n"
    "  --endpoint   base address of the bug-report service (\"v1/bugs\" is appended)\n"
    "  --attach     a file to attach (at most 10, each at most 52428800 bytes)\n"
    "  --no-logs    send the report header without this program's log lines\n"
    "  --bundle-id  the app id sent as x-bundle-id (default: murmelo)\n"
    "  --api-key    sent as x-api-key instead of the bundle id\n";

int usage(const std::string& problem) { return support::usage_error("bug-report", problem, kUsage); }

}  // namespace

int main(int argc, char** argv) {
  // The key is optional so that a run without --api-key stays distinct from one that passes an
  // empty key.
  std::string endpoint, title, description, bundleId = "murmelo";
  std::optional<std::string> apiKey;
  std::vector<std::string> files;
  bool includeLogs = true;
  support::Arguments args(argc, argv);
  while (args.next()) {
    if (args.is_help()) return support::print_help(kUsage);
    if (args.is("--no-logs")) {
      includeLogs = false;
      continue;
    }
    // The names that take a value are kept in one table, so that the search also yields which one
    // matched. That name is needed twice below: for the missing-value message and to choose the
    // variable. A new option needs an entry here and its own branch, since the last else takes
    // whatever is left as --api-key.
    constexpr std::string_view kValued[] = {"--endpoint", "--title",     "--description",
                                            "--attach",   "--bundle-id", "--api-key"};
    const auto named = std::find_if(std::begin(kValued), std::end(kValued),
                                    [&args](std::string_view name) { return args.is_with_value(name); });
    if (named == std::end(kValued)) return usage(args.unknown());
    const std::string_view arg = *named;
    const std::optional<std::string_view> given = args.value();
    if (!given) return usage(support::missing_value(arg));
    const std::string value(*given);
    if (arg == "--endpoint") {
      endpoint = value;
    } else if (arg == "--title") {
      title = value;
    } else if (arg == "--description") {
      description = value;
    } else if (arg == "--attach") {
      files.push_back(value);
    } else if (arg == "--bundle-id") {
      bundleId = value;
    } else {
      apiKey = value;  // --api-key
    }
  }
  // Emptiness stands for absence here, so `--title ""` is refused just like a missing --title.
  if (endpoint.empty() || title.empty()) return usage("--endpoint and --title are required");
  // The limit is the constant, but the 10 in this message and in the usage text is written out, so
  // a change of one needs the others.
  if (files.size() > logcollector::kMaxAttachments) return usage("at most 10 files can be attached");

  // Every file is read before anything is submitted. The first one that cannot be read ends the
  // run with its reason, and no partial report goes out.
  std::vector<logcollector::AttachmentData> attachments;
  for (const auto& path : files) {
    std::string whyNot;
    auto data = logcollector::readAttachment(path, whyNot);
    if (!data) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), whyNot.c_str());
      return 1;
    }
    attachments.push_back(std::move(*data));
  }

  // --bundle-id reaches both the app identity and the collector's configuration, so the two agree
  // within a run.
  logcollector::setAppIdentity({.identifier = bundleId, .displayName = "Murmelo", .version = MURMELO_VERSION});
  const auto& collector = logcollector::LogCollector::shared();
  collector->configure({.endpoint = endpoint, .bundleId = bundleId, .appName = "Murmelo", .apiKey = apiKey});
  try {
    // Failure arrives as an exception, not in the result. The error goes to stderr, which leaves
    // stdout with nothing but the receipt for a calling script.
    const auto result = collector->submit(title, description, includeLogs, attachments, {});
    std::printf("id=%s created_at=%s\n", result.id.c_str(),
                logcollector::iso8601::format(result.createdAt, /*fractionalSeconds=*/true).c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
