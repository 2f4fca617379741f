// How a turn ended, and why a turn failed, as the program reads them.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "murmelo/garrul/JSONValue.hpp"

namespace murmelo::garrul {

// The program's reading of the core's session error, tagged by "type". It can be thrown; the texts
// users see are made by its callers.
class GarrulError : public std::exception {
 public:
  enum class Kind { provider, unknown, userInterrupted, busy, closed, notRunning };

  static GarrulError provider(std::string message) { return GarrulError(Kind::provider, {}, std::move(message)); }
  static GarrulError unknown(std::string type, std::optional<std::string> message) {
    return GarrulError(Kind::unknown, std::move(type), std::move(message));
  }
  static GarrulError userInterrupted() { return GarrulError(Kind::userInterrupted, {}, {}); }
  static GarrulError busy() { return GarrulError(Kind::busy, {}, {}); }
  static GarrulError closed() { return GarrulError(Kind::closed, {}, {}); }
  static GarrulError notRunning() { return GarrulError(Kind::notRunning, {}, {}); }

  Kind kind() const noexcept { return kind_; }
  // The "type" text of an unknown error; empty for the known cases.
  const std::string& type() const noexcept { return type_; }
  // The provider's text, or the optional text of an unknown error.
  const std::optional<std::string>& message() const noexcept { return message_; }
  // "provider: <message>", "busy", "<type>: <message>" and so on.
  const char* what() const noexcept override { return what_.c_str(); }

  // Throws DecodingError.
  static GarrulError decode(std::string_view json);
  friend bool operator==(const GarrulError& a, const GarrulError& b) {
    return a.kind_ == b.kind_ && a.type_ == b.type_ && a.message_ == b.message_;
  }

 private:
  GarrulError(Kind kind, std::string type, std::optional<std::string> message);
  Kind kind_;
  std::string type_;
  std::optional<std::string> message_;
  std::string what_;
};

// Tagged by "type": "error" (with a GarrulError under "error"), "ok", "user_interrupted", or any
// other text.
struct TurnResult {
  struct Error {
    GarrulError error;
    friend bool operator==(const Error&, const Error&) = default;
  };
  struct Unknown {
    std::string type;
    JSONValue payload;  // the whole result object
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };
  struct Ok {
    friend bool operator==(const Ok&, const Ok&) = default;
  };
  struct UserInterrupted {
    friend bool operator==(const UserInterrupted&, const UserInterrupted&) = default;
  };

  std::variant<Error, Unknown, Ok, UserInterrupted> value;

  bool isOk() const { return std::holds_alternative<Ok>(value); }

  static TurnResult decode(std::string_view json);
  friend bool operator==(const TurnResult&, const TurnResult&) = default;
};

}  // namespace murmelo::garrul
