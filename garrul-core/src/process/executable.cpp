/*
 * Converts a JSON description of the program to run into a ClaudeExecutable, and words process
 * errors and exit statuses for people to read. Reading goes through a private variant first, and
 * the alternative it holds picks the factory that builds the result. Later, kind_ alone decides
 * which stored member is used.
 */
#include <signal.h>
#include <string.h>

#include <fmt/format.h>

#include "garrul/core/json/mapper.hpp"
#include "garrul/core/process/process.hpp"
#include "json/quote.hpp"

namespace garrul::core::process {

namespace {

// The description's variants, read into the executable below.
struct DefaultProgram {};
struct NamedProgram {
  std::string name;
};
struct ProgramPath {
  std::string path;
};
using Description = std::variant<DefaultProgram, NamedProgram, ProgramPath>;

constexpr json::Alternatives kDescriptionAlternatives{
    json::alternative("default", "Default", json::Fields<DefaultProgram>()),
    json::alternative("named", "Named", json::Fields{json::field("name", &NamedProgram::name)}),
    json::alternative("path", "Path", json::Fields{json::field("path", &ProgramPath::path)}),
};

}  // namespace

// Sets kind_ together with name_, since executable_name reads name_ only for Kind::Named.
ClaudeExecutable ClaudeExecutable::named(std::string name) {
  ClaudeExecutable e;
  e.kind_ = Kind::Named;
  e.name_ = std::move(name);
  return e;
}

ClaudeExecutable ClaudeExecutable::path(std::filesystem::path path) {
  ClaudeExecutable e;
  e.kind_ = Kind::Path;
  e.path_ = std::move(path);
  return e;
}

std::string ClaudeExecutable::executable_name() const {
  switch (kind_) {
    case Kind::Default: return "claude";
    case Kind::Named: return name_;
    case Kind::Path: {
      // The whole path is given, not its last component: "/opt/bin/tool" stays "/opt/bin/tool".
      // The conversion is lossy, so use this as text, not to reopen the file.
      return json::detail::lossy_utf8(path_.string());
    }
  }
  return "claude";
}

json::ReadResult<ClaudeExecutable> ClaudeExecutable::deserialize(json::Deserializer& d) {
  auto kind = d.peek();
  if (!kind) return fail(std::move(kind).error());
  // Checked before read_tagged so that a string or number is reported as the wrong type for
  // ClaudeExecutable.
  if (*kind != json::Kind::Object) return fail(json::invalid_type(d, "internally tagged enum ClaudeExecutable"));
  auto description = json::read_tagged<Description>(d, "ClaudeExecutable", kDescriptionAlternatives);
  if (!description) return fail(std::move(description).error());
  if (auto* named_program = std::get_if<NamedProgram>(&*description)) return named(std::move(named_program->name));
  if (auto* program_path = std::get_if<ProgramPath>(&*description)) return path(std::move(program_path->path));
  // Neither get_if matched, so the description was DefaultProgram, which carries no data.
  return ClaudeExecutable{};
}

json::ReadResult<ClaudeExecutable> ClaudeExecutable::from_json(std::string_view text) {
  return json::from_text<ClaudeExecutable>(text);
}

// --- texts ---------------------------------------------------------------------------------------

std::string ProcessError::text() const {
  // The two not-piped kinds leave detail out; the others append it.
  switch (kind) {
    case Kind::Spawn: return "failed to spawn process: " + detail;
    case Kind::Io: return "failed to write process stdin: " + detail;
    case Kind::Read: return "failed to read process stdout: " + detail;
    case Kind::StdoutNotPiped: return "process stdout was not piped";
    case Kind::StdinNotPiped: return "process stdin was not piped";
  }
  return detail;
}

std::string ExitStatus::text() const {
  // Tests presence, not value, so a code of 0 gives "exit status: 0". A code takes precedence over
  // a signal.
  if (code) return fmt::format("exit status: {}", *code);
  if (signal) {
    // Returns the name without its SIG prefix, or null for an unknown number: 9 gives "signal: 9
    // (SIGKILL)".
    const char* abbrev = ::sigabbrev_np(*signal);
    return abbrev ? fmt::format("signal: {} (SIG{})", *signal, abbrev) : fmt::format("signal: {}", *signal);
  }
  return "exit status: unknown";
}

}  // namespace garrul::core::process
