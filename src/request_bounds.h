// Where the parts of a request end, found as its bytes arrive by looking at each byte once: the
// head, each chunk-size line, the trailer section. The HTTP parser is given a part only once it
// is whole, so its answer doesn't depend on how the bytes were split, and it never looks at an
// unfinished part again on the next read. A byte that can't stand where it arrives (a control
// byte, a CR without its LF, a bare LF, white space opening a line) is refused then and there,
// and so is a field line without a name and a colon once it has ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kivo {

class RequestBounds {
 public:
  enum class Found { more, bad, bad_version };

  // A request whose head starts at `at` in the buffer.
  void start(std::size_t at);

  // Looks at the bytes from where it stopped to `end`; the parser may then be given the bytes
  // up to ready(). A minor version past 1 in the request line is rewritten there as 1: such a
  // request is read as HTTP/1.1 (RFC 9110 2.5).
  Found scan(char* buffer, std::size_t end);
  std::size_t ready() const { return ready_; }

  // What the head says of the body, told once the parser has read the head.
  void body_length(std::uint64_t length);
  void chunked_body();

  // The buffer's bytes from `by` on moved to its start.
  void moved(std::size_t by);

  // Past this a chunk-size line with its extensions is refused: nothing needs one so long.
  static constexpr std::size_t longest_chunk_line = 4096;

 private:
  enum class Part {
    head, head_read, length_body, chunk_line, chunk_data, data_end, trailers, done
  };
  Found line_byte(const char* buffer);
  Found request_line(char* buffer, std::size_t end);

  Part part_ = Part::head;
  std::size_t scanned_ = 0, ready_ = 0, line_start_ = 0;
  bool request_line_ = true;
  std::uint64_t left_ = 0;  // of the body or the chunk being read; the chunk size while read
  int size_digits_ = 0;
  bool in_size_ = true;
};

// A Transfer-Encoding value read as a list of transfer codings (RFC 9110 10.1.4): nothing when
// it is not such a list at all.
struct CodingList {
  int codings = 0;
  int chunked = 0;  // how many of them are chunked
  bool chunked_last = false;
  bool chunked_with_parameters = false;
  void append(const CodingList& more);  // the next field's list after this one
};
std::optional<CodingList> read_coding_list(std::string_view value);

}  // namespace kivo
