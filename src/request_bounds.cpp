#include "request_bounds.h"

#include <algorithm>
#include <utility>

#include "ascii.h"

namespace kivo {

namespace {

// Never in a line of a head, a chunk-size line or a trailer: a control byte other than tab,
// CR and LF, or DEL.
bool is_bare_control(char c) {
  return is_in(c, byte_class::stops_a_line) && c != '\r' && c != '\n';
}

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_token_char(char c) { return is_in(c, byte_class::token); }

}  // namespace

void RequestBounds::body_length(std::uint64_t length) {
  left_ = length;
  part_ = length > 0 ? Part::length_body : Part::done;
}

void RequestBounds::chunked_body() {
  part_ = Part::chunk_line;
  left_ = 0;
  line_bytes_ = 0;
  after_cr_ = false;
  size_digits_ = false;
  extension_ = Extension::size;
}

void RequestBounds::moved(std::size_t by) {
  scanned_ -= by;
  line_start_ -= std::min(line_start_, by);
}

RequestBounds::Found RequestBounds::scan(const char* buffer, std::size_t end) {
  Found found = Found::more;
  while (found == Found::more && scanned_ < end) {
    switch (part_) {
      case Part::head: found = head_line(buffer, end); break;
      case Part::length_body:
      case Part::chunk_data: pass_data(end); break;
      case Part::data_end: found = data_end(buffer[scanned_]); break;
      case Part::chunk_line: found = chunk_line(buffer[scanned_]); break;
      case Part::trailers: found = trailer_line(buffer[scanned_]); break;
      case Part::head_read:
      case Part::done: return part_ == Part::done ? Found::done : Found::head;
    }
  }
  if (found != Found::more) return found;
  if (part_ == Part::head_read) return Found::head;
  return part_ == Part::done ? Found::done : Found::more;
}

// The bytes of the head's lines, kept in the buffer until the head ends. Past a line's first
// byte, and not after a CR, a byte that can't stop the line needs no other look: the bytes up
// to the next one that can are passed at once.
RequestBounds::Found RequestBounds::head_line(const char* buffer, std::size_t end) {
  const char c = buffer[scanned_];
  if (c != '\n') {
    if (is_bare_control(c)) return Found::bad;
    const bool after_cr = scanned_ > line_start_ && buffer[scanned_ - 1] == '\r';
    if (after_cr) return Found::bad;
    // White space opening a line: a folded field, or a line of white space.
    if (scanned_ == line_start_ && is_blank(c)) return Found::bad;
    ++scanned_;
    if (c != '\r')
      while (scanned_ < end && !is_in(buffer[scanned_], byte_class::stops_a_line)) ++scanned_;
    return Found::more;
  }
  // A line ends: only CR LF ends one.
  if (scanned_ == line_start_ || buffer[scanned_ - 1] != '\r') return Found::bad;
  const std::size_t line_end = scanned_ - 1;
  ++scanned_;
  const std::size_t begin = std::exchange(line_start_, scanned_);
  if (line_end == begin) {
    part_ = Part::head_read;
    return Found::more;
  }
  line_ = {begin, line_end};
  return Found::line;
}

void RequestBounds::pass_data(std::size_t end) {
  const std::uint64_t take = std::min<std::uint64_t>(left_, end - scanned_);
  scanned_ += static_cast<std::size_t>(take);
  left_ -= take;
  if (left_ == 0) part_ = part_ == Part::length_body ? Part::done : Part::data_end;
}

// The CR LF after a chunk's data.
RequestBounds::Found RequestBounds::data_end(char c) {
  ++scanned_;
  if (c != (after_cr_ ? '\n' : '\r')) return Found::bad;
  if (after_cr_) chunked_body();
  else after_cr_ = true;
  return Found::more;
}

// A byte of a chunk-size line or a trailer line, which are not kept: only CR LF ends one, and
// nothing comes between the CR and the LF.
RequestBounds::LineByte RequestBounds::body_line_byte(char c) {
  ++scanned_;
  if (c == '\n') {
    if (!after_cr_) return LineByte::bad;
    after_cr_ = false;
    return LineByte::line_end;
  }
  if (after_cr_ || is_bare_control(c)) return LineByte::bad;
  if (c == '\r') {
    after_cr_ = true;
    return LineByte::carriage_return;
  }
  ++line_bytes_;
  return LineByte::other;
}

RequestBounds::Found RequestBounds::chunk_line(char c) {
  switch (body_line_byte(c)) {
    case LineByte::bad: return Found::bad;
    case LineByte::carriage_return: return Found::more;
    case LineByte::line_end: {
      const bool may_end = extension_ == Extension::after_size_or_value ||
                           extension_ == Extension::name || extension_ == Extension::token_value ||
                           (extension_ == Extension::size && size_digits_);
      if (!may_end) return Found::bad;
      line_bytes_ = 0;
      if (left_ > 0) {
        part_ = Part::chunk_data;
      } else {
        part_ = Part::trailers;  // the last chunk
        field_name_ended_ = false;
      }
      return Found::more;
    }
    case LineByte::other: break;
  }
  if (line_bytes_ > longest_chunk_line) return Found::bad;
  if (extension_ != Extension::size) return extension_byte(c);
  if (const int digit = hex_value(c); digit >= 0) {
    // Leading zeros add nothing; a size past 64 bits is refused before it can wrap.
    if (left_ > (UINT64_MAX >> 4)) return Found::bad;
    left_ = left_ * 16 + static_cast<std::uint64_t>(digit);
    size_digits_ = true;
    return Found::more;
  }
  if (!size_digits_) return Found::bad;
  extension_ = Extension::after_size_or_value;
  return extension_byte(c);
}

// chunk-ext = *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] )
RequestBounds::Found RequestBounds::extension_byte(char c) {
  using E = Extension;
  const bool space = is_blank(c), token = is_token_char(c);
  const auto to = [this](E next) {
    extension_ = next;
    return Found::more;
  };
  switch (extension_) {
    case E::size:
    case E::after_size_or_value:
    case E::space_before_semicolon:
      if (space) return to(E::space_before_semicolon);
      return c == ';' ? to(E::before_name) : Found::bad;
    case E::before_name:
      if (space) return Found::more;
      return token ? to(E::name) : Found::bad;
    case E::name:
    case E::space_after_name:
      if (token && extension_ == E::name) return Found::more;
      if (space) return to(E::space_after_name);
      if (c == ';') return to(E::before_name);
      return c == '=' ? to(E::before_value) : Found::bad;
    case E::before_value:
      if (space) return Found::more;
      if (c == '"') return to(E::quoted_value);
      return token ? to(E::token_value) : Found::bad;
    case E::token_value:
      if (token) return Found::more;
      if (space) return to(E::space_before_semicolon);
      return c == ';' ? to(E::before_name) : Found::bad;
    case E::quoted_value:
      if (c == '"') return to(E::after_size_or_value);
      return c == '\\' ? to(E::escaped_byte) : Found::more;
    case E::escaped_byte:
      return to(E::quoted_value);
  }
  return Found::bad;
}

// A trailer line: a field name and a colon, then any bytes a line may hold; an empty line ends
// the trailers, and the request.
RequestBounds::Found RequestBounds::trailer_line(char c) {
  switch (body_line_byte(c)) {
    case LineByte::bad: return Found::bad;
    case LineByte::carriage_return: return Found::more;
    case LineByte::line_end:
      if (line_bytes_ == 0) {
        part_ = Part::done;
        return Found::done;
      }
      if (!field_name_ended_) return Found::bad;
      line_bytes_ = 0;
      field_name_ended_ = false;
      return Found::more;
    case LineByte::other: break;
  }
  if (field_name_ended_) return Found::more;
  if (c == ':') {
    field_name_ended_ = true;
    return line_bytes_ > 1 ? Found::more : Found::bad;
  }
  return is_token_char(c) ? Found::more : Found::bad;
}

}  // namespace kivo
