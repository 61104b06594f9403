#include "request_bounds.h"

#include <algorithm>

#include "ascii.h"

namespace kivo {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t'; }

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

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::size_t token_size(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && is_token_char(text[n])) ++n;
  return n;
}

// A quoted-string at the front of `text`: its size with the quotes, or 0 when there is none.
std::size_t quoted_size(std::string_view text) {
  if (text.empty() || text[0] != '"') return 0;
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '"') return i + 1;
    if (text[i] == '\\' && ++i == text.size()) return 0;
  }
  return 0;
}

}  // namespace

void RequestBounds::start(std::size_t at) {
  part_ = Part::head;
  scanned_ = ready_ = line_start_ = at;
  request_line_ = true;
  left_ = 0;
}

void RequestBounds::body_length(std::uint64_t length) {
  left_ = length;
  part_ = length > 0 ? Part::length_body : Part::done;
}

void RequestBounds::chunked_body() {
  part_ = Part::chunk_line;
  line_start_ = scanned_;
  left_ = 0;
  size_digits_ = 0;
  in_size_ = true;
}

void RequestBounds::moved(std::size_t by) {
  scanned_ -= by;
  ready_ -= by;
  line_start_ -= std::min(line_start_, by);
}

// One byte of a line that isn't its LF: whatever the part, it must not be a control byte, come
// after a CR, or be white space opening a head's line (a folded field, a line of white space).
RequestBounds::Found RequestBounds::line_byte(const char* buffer) {
  const char c = buffer[scanned_];
  if (is_bare_control(c)) return Found::bad;
  if (scanned_ > line_start_ && buffer[scanned_ - 1] == '\r') return Found::bad;
  if (scanned_ == line_start_ && is_space(c) && part_ != Part::chunk_line) return Found::bad;
  ++scanned_;
  return Found::more;
}

// The request line has ended: "HTTP/1.x" past 1.1 is read as 1.1, another major version is
// refused. A line without a version in that form is left to the parser, which refuses it.
RequestBounds::Found RequestBounds::request_line(char* buffer, std::size_t end) {
  const std::string_view line(buffer + line_start_, end - line_start_);
  if (line.size() < 9 || line[line.size() - 9] != ' ') return Found::more;
  const std::string_view version = line.substr(line.size() - 8);
  if (!version.starts_with("HTTP/") || !is_digit(version[5]) || version[6] != '.' ||
      !is_digit(version[7]))
    return Found::more;
  if (version[5] != '1') return Found::bad_version;
  if (version[7] > '1') buffer[end - 1] = '1';
  return Found::more;
}

RequestBounds::Found RequestBounds::scan(char* buffer, std::size_t end) {
  while (scanned_ < end) {
    switch (part_) {
      case Part::head_read:
      case Part::done:
        return Found::more;
      case Part::length_body:
      case Part::chunk_data: {
        const std::uint64_t take = std::min<std::uint64_t>(left_, end - scanned_);
        scanned_ += static_cast<std::size_t>(take);
        left_ -= take;
        ready_ = scanned_;
        if (left_ == 0) part_ = part_ == Part::length_body ? Part::done : Part::data_end;
        break;
      }
      case Part::data_end: {  // the CR LF after a chunk's data
        const char c = buffer[scanned_];
        const bool after_cr = scanned_ > ready_;
        if (c != (after_cr ? '\n' : '\r')) return Found::bad;
        ++scanned_;
        if (after_cr) chunked_body();
        break;
      }
      case Part::head:
      case Part::chunk_line:
      case Part::trailers: {
        if (buffer[scanned_] != '\n') {
          if (line_byte(buffer) == Found::bad) return Found::bad;
          if (part_ != Part::chunk_line) {
            // Past a line's first byte, and not after a CR, a byte that can't stop the line
            // needs no other look: the bytes up to the next one that can are passed at once.
            if (buffer[scanned_ - 1] != '\r')
              while (scanned_ < end && !is_in(buffer[scanned_], byte_class::stops_a_line))
                ++scanned_;
            break;
          }
          if (scanned_ - line_start_ > longest_chunk_line) return Found::bad;
          const int digit = in_size_ ? hex_value(buffer[scanned_ - 1]) : -1;
          if (digit < 0) {
            in_size_ = false;
          } else {
            if (++size_digits_ > 16) return Found::bad;
            left_ = left_ * 16 + static_cast<std::uint64_t>(digit);
          }
          break;
        }
        // A line ends: only CR LF ends one.
        if (scanned_ == line_start_ || buffer[scanned_ - 1] != '\r') return Found::bad;
        const bool empty = scanned_ - line_start_ == 1;
        ++scanned_;
        if (part_ == Part::chunk_line) {
          if (size_digits_ == 0) return Found::bad;
          if (left_ > 0) {
            part_ = Part::chunk_data;
            ready_ = scanned_;
          } else {
            part_ = Part::trailers;  // the last chunk: it goes with its trailers, whole
          }
        } else if (empty) {
          part_ = part_ == Part::head ? Part::head_read : Part::done;
          ready_ = scanned_;
        } else if (part_ == Part::head && request_line_) {
          request_line_ = false;
          const Found version = request_line(buffer, scanned_ - 2);
          if (version != Found::more) return version;
        } else {
          // A field line is a name and a colon before anything else.
          const std::string_view line(buffer + line_start_, scanned_ - 2 - line_start_);
          const std::size_t name = token_size(line);
          if (name == 0 || name == line.size() || line[name] != ':') return Found::bad;
        }
        line_start_ = scanned_;
        break;
      }
    }
  }
  return Found::more;
}

void CodingList::append(const CodingList& more) {
  codings += more.codings;
  chunked += more.chunked;
  if (more.codings > 0) chunked_last = more.chunked_last;
  chunked_with_parameters = chunked_with_parameters || more.chunked_with_parameters;
}

std::optional<CodingList> read_coding_list(std::string_view value) {
  CodingList list;
  for (;;) {
    value = trimmed(value);
    if (value.empty()) return list;
    if (value[0] == ',') {  // an empty element, which a list may have
      value.remove_prefix(1);
      continue;
    }
    const std::size_t name = token_size(value);
    if (name == 0) return std::nullopt;
    std::string_view coding = value.substr(0, name);
    bool chunked = coding.size() == 7;
    for (std::size_t i = 0; chunked && i < 7; ++i)
      chunked = (coding[i] | 0x20) == "chunked"[i];
    value.remove_prefix(name);
    ++list.codings;
    list.chunked += chunked;
    list.chunked_last = chunked;
    for (;;) {  // parameters: ; name=value
      value = trimmed(value);
      if (value.empty() || value[0] == ',') break;
      if (value[0] != ';') return std::nullopt;
      value = trimmed(value.substr(1));
      const std::size_t parameter = token_size(value);
      if (parameter == 0 || parameter == value.size() || value[parameter] != '=')
        return std::nullopt;
      value.remove_prefix(parameter + 1);
      std::size_t given = token_size(value);
      if (given == 0) given = quoted_size(value);
      if (given == 0) return std::nullopt;
      value.remove_prefix(given);
      if (chunked) list.chunked_with_parameters = true;
    }
  }
}

}  // namespace kivo
