// Where a request ends, found as its bytes arrive by looking at each byte once: its head's lines,
// then its body, framed by its length or by chunks. Each line of the head is told as it ends,
// so that the head is judged a line at a time and its answer doesn't depend on how the bytes
// were split; the body is passed over here, each chunk size read once, and none of its bytes
// need to be kept. A byte that makes a line's shape or end unclear (a control byte, a CR
// without its LF, a bare LF, white space opening a line, which some readers take as the line
// before going on) is refused then and there, and so is a chunk-size line or a trailer line
// outside its grammar once it has ended. What a head's line says is not looked at here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kivo {

class RequestBounds {
 public:
  enum class Found {
    more,  // every byte so far is scanned and the request goes on
    line,  // a line of the head ended: line() is where it is, without its CR LF
    head,  // the head ends at scanned(); tell what follows with body_length or chunked_body
    done,  // the request ends at scanned()
    bad,
  };

  RequestBounds() = default;
  explicit RequestBounds(std::size_t head_at) : scanned_(head_at), line_start_(head_at) {}

  // Looks at the bytes from where it stopped to `end`, as far as the next line of the head.
  Found scan(const char* buffer, std::size_t end);
  std::size_t scanned() const { return scanned_; }
  struct Line {
    std::size_t begin, end;
  };
  Line line() const { return line_; }
  bool done() const { return part_ == Part::done; }

  // What the head says of the body, told once the parser has read the head.
  void body_length(std::uint64_t length);
  void chunked_body();

  // The buffer's bytes from `by` on moved to its start; the head's bytes must stay until it
  // ends, the body's need not.
  void moved(std::size_t by);

  // A chunk-size line of more bytes than this before its CR LF is refused: nothing needs one
  // so long, the size and its extensions included.
  static constexpr std::size_t longest_chunk_line = 4096;

 private:
  enum class Part { head, head_read, length_body, chunk_line, chunk_data, data_end, trailers, done };
  // Where a chunk-size line is: its size, then each extension ";name=value" with white space
  // allowed around ";" and "=" (RFC 9112 7.1.1).
  enum class Extension {
    size, after_size_or_value, space_before_semicolon, before_name, name, space_after_name,
    before_value, token_value, quoted_value, escaped_byte
  };

  Found head_line(const char* buffer, std::size_t end);
  void pass_data(std::size_t end);
  Found data_end(char c);
  Found chunk_line(char c);
  Found extension_byte(char c);
  Found trailer_line(char c);
  enum class LineByte { bad, carriage_return, line_end, other };
  LineByte body_line_byte(char c);

  Part part_ = Part::head;
  std::size_t scanned_ = 0;
  std::size_t line_start_ = 0;  // of the head's line being scanned
  Line line_{0, 0};             // the head's line that ended last
  std::uint64_t left_ = 0;      // of the body or the chunk being read; the chunk size while read
  // Of the body's line being scanned: its bytes before CR LF so far, and whether a CR came.
  std::size_t line_bytes_ = 0;
  bool after_cr_ = false;
  bool size_digits_ = false;    // the chunk size has a digit
  Extension extension_ = Extension::size;
  bool field_name_ended_ = false;  // a trailer line's colon came
};

}  // namespace kivo
