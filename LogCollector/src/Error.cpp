/*
 * Builds the failures of a submission, each with two texts: a sentence for people, made when the
 * error is constructed, and a compact case form for log lines, made on request from the stored
 * fields. The named factories choose the kind and pair it with its sentence. caseFormOf() is the
 * entry point for callers that hold just a std::exception.
 */
#include "logcollector/Error.hpp"

#include <fmt/format.h>

namespace logcollector {
namespace {

// Text in double quotes with quotes, backslashes and control characters escaped.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// Status and body matter for the server kind alone. The switch has no default, which lets a
// compiler warn about a kind added later; the empty return covers values outside the enumeration.
std::string describe(LogCollectorErrorKind kind, int status, const std::string& body) {
  switch (kind) {
    case LogCollectorErrorKind::server: return fmt::format("LogCollector backend error ({}): {}", status, body);
    case LogCollectorErrorKind::missingIdentity:
      return "LogCollector could not determine a bundle id or API key for this app.";
    case LogCollectorErrorKind::invalidResponse: return "Invalid response from LogCollector backend.";
  }
  return {};
}

}  // namespace

// The base class is initialised before the members, so describe() reads body before it is moved
// away.
LogCollectorError::LogCollectorError(Kind kind, int status, std::string body)
    : Error(describe(kind, status, body)), kind_(kind), status_(status), body_(std::move(body)) {}

LogCollectorError LogCollectorError::server(int status, std::string body) {
  return LogCollectorError(Kind::server, status, std::move(body));
}
LogCollectorError LogCollectorError::missingIdentity() { return LogCollectorError(Kind::missingIdentity, 0, {}); }
LogCollectorError LogCollectorError::invalidResponse() { return LogCollectorError(Kind::invalidResponse, 0, {}); }

std::string LogCollectorError::caseForm() const {
  switch (kind_) {
    case Kind::server: return fmt::format("server(status: {}, body: {})", status_, quoted(body_));
    case Kind::missingIdentity: return "missingIdentity";
    case Kind::invalidResponse: return "invalidResponse";
  }
  return {};
}

TransportError::TransportError(int curlCode, std::string message) : Error(std::move(message)), curlCode_(curlCode) {}

// The message is not stored here a second time but read back through description().
std::string TransportError::caseForm() const {
  return fmt::format("transport(code: {}, message: {})", curlCode_, quoted(description()));
}

ReplyDecodingError::ReplyDecodingError(Kind kind, std::string subject, std::string description)
    : Error(std::move(description)), kind_(kind), subject_(std::move(subject)) {}

// The sentence is built in its own statement because detail is moved in the next one. "empty
// reply" ends up in brackets in the sentence and as the subject in the case form.
ReplyDecodingError ReplyDecodingError::dataCorrupted(std::string detail) {
  std::string text = "The reply could not be read: it is not valid JSON (" + detail + ").";
  return ReplyDecodingError(Kind::dataCorrupted, std::move(detail), std::move(text));
}

// An empty key stands for the reply itself; any other names the member that is not a string.
ReplyDecodingError ReplyDecodingError::typeMismatch(std::string key) {
  std::string text = key.empty() ? "The reply could not be read: it is not a JSON object."
                                 : "The reply could not be read: its \"" + key + "\" is not text.";
  return ReplyDecodingError(Kind::typeMismatch, std::move(key), std::move(text));
}

ReplyDecodingError ReplyDecodingError::keyNotFound(std::string key) {
  std::string text = "The reply could not be read: its \"" + key + "\" is missing.";
  return ReplyDecodingError(Kind::keyNotFound, std::move(key), std::move(text));
}

std::string ReplyDecodingError::caseForm() const {
  switch (kind_) {
    case Kind::dataCorrupted: return "dataCorrupted(" + quoted(subject_) + ")";
    case Kind::typeMismatch: return "typeMismatch(" + quoted(subject_) + ")";
    case Kind::keyNotFound: return "keyNotFound(" + quoted(subject_) + ")";
  }
  return {};
}

// The pointer form of dynamic_cast yields null for foreign exceptions, which then fall back to
// what().
std::string caseFormOf(const std::exception& error) {
  if (const auto* ours = dynamic_cast<const Error*>(&error)) return ours->caseForm();
  return error.what();
}

}  // namespace logcollector
