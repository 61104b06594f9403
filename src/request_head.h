// A request's head judged a line at a time, as its bounds find each line: the one reader of the
// head's grammar. The lines it is given ended in CR LF, and none holds a control byte but tab or
// opens with white space: the bounds refuse those before a line ends. Of the fields it keeps only
// what an answer depends on; the body's framing is left to the fields' own reader.
#pragma once

#include <cstddef>
#include <string_view>

#include "body_framing.h"

namespace kivo {

class RequestHead {
 public:
  enum class Verdict { read, malformed, version_not_supported };
  // One line without its CR LF, `at` bytes from the head's start; the request line comes first.
  Verdict read_line(std::string_view line, std::size_t at);

  enum class Method { other, head, options };

  // What the head says, once every line is read.
  Method method() const { return method_; }
  std::size_t target_at() const { return target_at_; }  // from the head's start
  std::size_t target_size() const { return target_size_; }
  bool http_1_0() const { return http_1_0_; }
  // A single Host field of a host and port, or none in HTTP/1.0 (RFC 9112 3.2).
  bool host_fits() const { return !bad_host_value_ && (hosts_ == 1 || (hosts_ == 0 && http_1_0_)); }
  // Whether the connection stays open after the answer, as the version and Connection say:
  // close wins in every version, also beside keep-alive.
  bool keep_alive() const {
    return !connection_close_ && (!http_1_0_ || connection_keep_alive_);
  }
  bool expects_continue() const { return expects_continue_; }
  const BodyFraming& body() const { return body_; }

 private:
  Verdict request_line(std::string_view line, std::size_t at);
  Verdict field_line(std::string_view line);

  bool request_line_read_ = false;
  Method method_ = Method::other;
  std::size_t target_at_ = 0, target_size_ = 0;
  bool http_1_0_ = false;
  int hosts_ = 0;
  bool bad_host_value_ = false;
  bool connection_close_ = false, connection_keep_alive_ = false;
  bool expects_continue_ = false;
  BodyFraming body_;
};

}  // namespace kivo
