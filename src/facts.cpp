/*
 * Gets a system name or an e-mail address out of a text file: the file is opened, its descriptor
 * wrapped in a LineReader, and the reader handed to a parser that stops at the first line it
 * wants. LineReader hands out views into its one fixed buffer, so the parsers copy their answer
 * into a string before returning. A file that can't be opened is an error, while one that yields
 * no wanted line gives a fallback text.
 */
#include "facts.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "descriptor.h"
#include "path.h"

namespace kivo {
namespace {

constexpr std::string_view email_key = "email = ";
constexpr std::string_view quoted_name_prefix = "NAME='";

// Unicode white space beyond ASCII, as UTF-8. Every entry begins with a lead byte, so a
// match at either end of a text is always a whole, validly encoded character.
constexpr std::array<std::string_view, 18> wide_spaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
};
constexpr std::string_view ideographic_space = "\xE3\x80\x80";

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The length is in bytes, 0 when no space is there; `text` must not be empty, since its first byte
// is read unchecked.
std::size_t leading_space_length(std::string_view text) {
  if (is_ascii_space(text.front())) return 1;
  if (text.starts_with(ideographic_space)) return ideographic_space.size();
  for (std::string_view space : wide_spaces) {
    if (text.starts_with(space)) return space.size();
  }
  return 0;
}

std::size_t trailing_space_length(std::string_view text) {
  if (is_ascii_space(text.back())) return 1;
  if (text.ends_with(ideographic_space)) return ideographic_space.size();
  for (std::string_view space : wide_spaces) {
    if (text.ends_with(space)) return space.size();
  }
  return 0;
}

// On success the caller owns the descriptor. An open cut short by a signal is tried again.
Result<int> open_read_only(const std::string& path) {
  // A path with a NUL byte in it would silently name a different file.
  if (path.find('\0') != std::string::npos) return open_error(path, EINVAL);
  for (;;) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno != EINTR) return open_error(path, errno);
  }
}

}  // namespace

// The one byte over the limit holds the line feed of a longest line, so 65536 bytes without one
// prove a line too long.
LineReader::LineReader(ReadFunction read)
    : read_(std::move(read)), buffer_(max_line_bytes + 1) {}

LineReader LineReader::over_fd(int fd) {
  return LineReader([fd](char* buffer, std::size_t size) { return ::read(fd, buffer, size); });
}

std::optional<std::string_view> LineReader::next() {
  while (!stopped_) {
    // Worked out anew on each turn, because fill() may move the held bytes.
    const char* begin = buffer_.data() + start_;
    const std::size_t held = end_ - start_;
    if (const void* feed = std::memchr(begin, '\n', held)) {
      const std::size_t raw_length = static_cast<const char*>(feed) - begin;
      if (raw_length > max_line_bytes) break;
      return take(raw_length, raw_length + 1);
    }
    if (held > max_line_bytes) break;
    const Fill filled = fill();
    if (filled == Fill::more) continue;
    stopped_ = true;
    // Bytes left at the end of the source form the last line; stopped_ is already set, so the
    // following call returns nullopt.
    if (filled == Fill::end && held > 0) return take(held, held);
  }
  stopped_ = true;
  return std::nullopt;
}

// The room is never zero: next() gives up at 65536 held bytes, so a buffer filled to its end has a
// consumed front to reclaim. With start_ at 65000 and end_ at 65536, 536 bytes move down and 65000
// become free. A read of size zero could pass for the end of the source.
LineReader::Fill LineReader::fill() {
  if (start_ == end_) {
    start_ = end_ = 0;
  } else if (end_ == buffer_.size()) {
    std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  const std::size_t room = buffer_.size() - end_;
  for (;;) {
    const ssize_t count = read_(buffer_.data() + end_, room);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 || static_cast<std::size_t>(count) > room) return Fill::stop;
    if (count == 0) return Fill::end;
    end_ += static_cast<std::size_t>(count);
    return Fill::more;
  }
}

// `consumed` also covers the line feed: for "ab\r\n" raw_length is 3 and consumed 4, and the view
// returned is "ab".
std::string_view LineReader::take(std::size_t raw_length, std::size_t consumed) {
  std::string_view line(buffer_.data() + start_, raw_length);
  if (line.ends_with('\r')) line.remove_suffix(1);
  start_ += consumed;
  return line;
}

Error open_error(std::string_view path, int err) {
  return Error{"open " + std::string(path) + ": " + error_cause(err), err};
}

// Each pass removes one whole space character, so mixed ASCII and wide spaces go in any order;
// text that is all space ends up empty.
std::string_view trim_space(std::string_view text) {
  while (!text.empty()) {
    const std::size_t length = leading_space_length(text);
    if (length == 0) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    const std::size_t length = trailing_space_length(text);
    if (length == 0) break;
    text.remove_suffix(length);
  }
  return text;
}

// unknown_os stands for a source with no line at all; an empty first line gives an empty name.
std::string os_name_from(LineReader& lines) {
  const std::optional<std::string_view> first = lines.next();
  if (!first) return std::string(unknown_os);
  std::string_view name = *first;
  if (name.starts_with(quoted_name_prefix)) name.remove_prefix(quoted_name_prefix.size());
  while (name.ends_with('\'')) name.remove_suffix(1);
  return std::string(name);
}

std::string email_from(LineReader& lines) {
  while (const std::optional<std::string_view> line = lines.next()) {
    if (line->find(email_key) == std::string_view::npos) continue;
    // Trimming comes first so that an indented key is at the front: "\temail = a@b" gives "a@b".
    std::string_view address = trim_space(*line);
    if (address.starts_with(email_key)) address.remove_prefix(email_key.size());
    return std::string(address);
  }
  return std::string(placeholder_email);
}

Result<std::string> read_os_name(const std::string& path) {
  Result<int> opened = open_read_only(path);
  if (!opened) return opened.error();
  // Declared before the reader, which only borrows the descriptor and so must not outlive it.
  const Descriptor file(opened.value());
  LineReader lines = LineReader::over_fd(file.get());
  return os_name_from(lines);
}

Result<std::string> home_directory(const char* home) {
  if (home == nullptr || *home == '\0') return Error{"$HOME is not defined"};
  return std::string(home);
}

std::string gitconfig_path(std::string_view home) {
  return clean_path(std::string(home) + "/" + ".gitconfig");
}

Result<std::string> read_email(const std::string& path) {
  Result<int> opened = open_read_only(path);
  if (!opened) return opened.error();
  const Descriptor file(opened.value());
  LineReader lines = LineReader::over_fd(file.get());
  return email_from(lines);
}


}  // namespace kivo
