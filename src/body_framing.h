// What a request's head makes of its body, decided here alone: from its Transfer-Encoding
// fields, its Content-Length fields and its version.
#pragma once

#include <cstdint>
#include <string_view>

#include "transfer_codings.h"

namespace kivo {

struct Framing {
  enum Kind {
    by_length,  // `length` bytes, none when it is 0
    chunked,    // chunks, passed over
    undecoded,  // chunks under codings kivo doesn't decode: 501 (RFC 9112 6.1)
    unknown,    // its end can't be told, so the request can't be passed over safely (RFC 9112 6.3)
  };
  Kind kind = by_length;
  std::uint64_t length = 0;
  // HTTP/1.0 has no chunked framing: such a message's framing is faulty, so the connection
  // closes after it (RFC 9112 6.1).
  bool closes_after = false;
};

class BodyFraming {
 public:
  void add_transfer_encoding(std::string_view value) { codings_.add_field(value); }
  // A list of one length, repeated in as many fields and elements as the client likes
  // (RFC 9110 8.6); any other value leaves the body's end unknown.
  void add_content_length(std::string_view value);
  Framing framing(bool http_1_0) const;

 private:
  TransferCodings codings_;
  bool length_given_ = false;
  bool length_unreadable_ = false;  // not a list of one length
  std::uint64_t length_ = 0;
};

}  // namespace kivo
