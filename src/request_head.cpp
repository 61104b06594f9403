/*
 * Judges a request's head one line per call, keeping state between calls: the first line is taken
 * as the request line and each later one as a field. The request line leaves the method, the
 * version and the target's place; fields add to counts and flags, or go to the body's framing. A
 * malformed line is reported at once, but what depends on several lines, such as the number of
 * Host fields, is only settled by the accessors once the head is complete.
 */
#include "request_head.h"

#include <algorithm>

#include "ascii.h"

namespace kivo {

namespace {

bool is_token(std::string_view text) { return !text.empty() && token_size(text) == text.size(); }

// An empty value passes, since no byte of it fails.
bool is_host_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return is_in(c, byte_class::host); });
}

// "HTTP/" DIGIT "." DIGIT, after the target and its space.
constexpr std::size_t version_size = 8;

bool is_version(std::string_view text) {
  return text.size() == version_size && text.starts_with("HTTP/") && is_digit(text[5]) &&
         text[6] == '.' && is_digit(text[7]);
}

}  // namespace

RequestHead::Verdict RequestHead::read_line(std::string_view line, std::size_t at) {
  if (request_line_read_) return field_line(line);
  request_line_read_ = true;
  return request_line(line, at);
}

// method SP request-target SP HTTP-version (RFC 9112 3), one space each. A later minor version
// of 1 is read as 1.1 (RFC 9110 2.5); another major version is refused as such, whatever comes
// before it.
RequestHead::Verdict RequestHead::request_line(std::string_view line, std::size_t at) {
  // The version is sought from the line's end, so it is found even when the method or target is
  // malformed. The strict size test keeps the index of the space before it in range.
  const bool versioned = line.size() > version_size &&
                         line[line.size() - version_size - 1] == ' ' &&
                         is_version(line.substr(line.size() - version_size));
  if (versioned && line[line.size() - 3] != '1') return Verdict::version_not_supported;
  const std::size_t method_size = token_size(line);
  if (method_size == 0 || method_size == line.size() || line[method_size] != ' ')
    return Verdict::malformed;
  const std::size_t target_begin = method_size + 1;
  std::size_t target_end = target_begin;
  while (target_end < line.size() && !is_blank(line[target_end]) &&
         !is_in(line[target_end], byte_class::stops_a_line))
    ++target_end;
  // The target must stop exactly at the version's space: in "GET /a HTTP/1.1" it ends at 6, and 6
  // + 1 + 8 is the line's 15 bytes. A second space or a blank inside the target breaks that sum.
  if (!versioned || target_end == target_begin || target_end + 1 + version_size != line.size())
    return Verdict::malformed;
  const std::string_view method = line.substr(0, method_size);
  method_ = method == "HEAD" ? Method::head : method == "OPTIONS" ? Method::options : Method::other;
  // Kept as an offset, not a view, so it still holds if the head's bytes are moved.
  target_at_ = at + target_begin;
  target_size_ = target_end - target_begin;
  http_1_0_ = line.back() == '0';
  return Verdict::read;
}

// field-name ":" OWS field-value OWS (RFC 9112 5): only the fields an answer depends on are read.
RequestHead::Verdict RequestHead::field_line(std::string_view line) {
  const std::size_t name_size = token_size(line);
  // The colon must directly follow the name, so "Host : a" is malformed.
  if (name_size == 0 || name_size == line.size() || line[name_size] != ':')
    return Verdict::malformed;
  const std::string_view name = line.substr(0, name_size);
  const std::string_view value = without_blanks_around(line.substr(name_size + 1));
  if (same_token(name, "host")) {
    // Repeats are counted, not refused here; host_fits() turns down a second one.
    ++hosts_;
    if (!is_host_value(value)) bad_host_value_ = true;
  } else if (same_token(name, "connection")) {
    // A list of tokens, empty elements among them (RFC 9110 7.6.1, 5.6.1).
    for (std::string_view list = value;;) {
      const std::size_t comma = list.find(',');
      const std::string_view option = without_blanks_around(list.substr(0, comma));
      if (!option.empty() && !is_token(option)) return Verdict::malformed;
      // Once set, these flags stay set, so options add up over several Connection fields.
      connection_close_ = connection_close_ || same_token(option, "close");
      connection_keep_alive_ = connection_keep_alive_ || same_token(option, "keep-alive");
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  } else if (same_token(name, "content-length")) {
    // The value's outcome stays in body_: this line counts as read whatever it holds.
    body_.add_content_length(value);
  } else if (same_token(name, "transfer-encoding")) {
    body_.add_transfer_encoding(value);
  } else if (same_token(name, "expect")) {
    expects_continue_ = same_token(value, "100-continue");
  }
  return Verdict::read;
}

}  // namespace kivo
