// The Transfer-Encoding fields of a request read as lists of transfer codings (RFC 9110
// 10.1.4), and what they say of its body.
#pragma once

#include <string_view>

namespace kivo {

// What a request's Transfer-Encoding fields make of its body.
enum class CodedBody {
  none,       // no Transfer-Encoding field
  chunked,    // chunked alone: its chunks are passed over
  undecoded,  // chunked last, after codings kivo doesn't decode: 501 (RFC 9112 6.1)
  unframed,   // not a list, chunked not last or more than once, or with parameters: its end
              // is unknown, so the request can't be passed over safely (RFC 9112 6.3)
};

// Every Transfer-Encoding field of one request, read in order.
class TransferCodings {
 public:
  void add_field(std::string_view value);
  CodedBody body() const;

 private:
  bool present_ = false;
  bool unreadable_ = false;  // a value that is not a list of codings
  int codings_ = 0;
  int chunked_ = 0;          // how many of them are chunked
  bool chunked_last_ = false;
  bool chunked_with_parameters_ = false;
};

}  // namespace kivo
