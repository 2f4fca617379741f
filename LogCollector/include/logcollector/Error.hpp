// The bug reporter's errors. Every one is a logcollector::Error: what() and
// description() give the text shown to users, caseForm() the developer's
// form written to the log, e.g. `server(status: 503, body: "down")`.
#pragma once

#include <exception>
#include <string>

namespace logcollector {

class Error : public std::exception {
 public:
  const std::string& description() const noexcept { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }
  virtual std::string caseForm() const = 0;

 protected:
  explicit Error(std::string description) : description_(std::move(description)) {}

 private:
  std::string description_;
};

enum class LogCollectorErrorKind { server, missingIdentity, invalidResponse };

// The service refused the report, no identity could be found, or the reply
// was not an HTTP reply.
class LogCollectorError : public Error {
 public:
  using Kind = LogCollectorErrorKind;

  static LogCollectorError server(int status, std::string body);
  static LogCollectorError missingIdentity();
  static LogCollectorError invalidResponse();

  Kind kind() const noexcept { return kind_; }
  int status() const noexcept { return status_; }             // server only
  const std::string& body() const noexcept { return body_; }  // server only
  std::string caseForm() const override;

 private:
  LogCollectorError(Kind kind, int status, std::string body);
  Kind kind_;
  int status_ = 0;
  std::string body_;
};

// The request could not be sent or its reply not received; carries
// libcurl's result code and message.
class TransportError : public Error {
 public:
  TransportError(int curlCode, std::string message);
  int curlCode() const noexcept { return curlCode_; }
  std::string caseForm() const override;

 private:
  int curlCode_;
};

enum class ReplyDecodingErrorKind { dataCorrupted, typeMismatch, keyNotFound };

// A 2xx reply whose body is not a JSON object with text members "id" and
// "created_at".
class ReplyDecodingError : public Error {
 public:
  using Kind = ReplyDecodingErrorKind;

  static ReplyDecodingError dataCorrupted(std::string detail);
  static ReplyDecodingError typeMismatch(std::string key);  // "" for the reply itself
  static ReplyDecodingError keyNotFound(std::string key);

  Kind kind() const noexcept { return kind_; }
  const std::string& subject() const noexcept { return subject_; }
  std::string caseForm() const override;

 private:
  ReplyDecodingError(Kind kind, std::string subject, std::string description);
  Kind kind_;
  std::string subject_;
};

// The developer's form of any error: caseForm() for ours, what() otherwise.
std::string caseFormOf(const std::exception& error);

}  // namespace logcollector
