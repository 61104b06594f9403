// The line reader and the two fact rules, fed a file's bytes through read functions that
// hand them over whole, a byte at a time, and in uneven pieces with interrupted calls. Every
// way must give the lines a plain reference splits out, and the OS name and e-mail address
// derived from them; a read error part-way must give a prefix of those lines.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "facts.h"

namespace {

using Lines = std::vector<std::string>;

Lines reference_lines(std::string_view bytes) {
  Lines lines;
  while (!bytes.empty()) {
    const std::size_t feed = bytes.find('\n');
    const std::string_view raw = bytes.substr(0, feed);
    if (raw.size() > kivo::max_line_bytes) break;
    std::string line(raw);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    if (feed == std::string_view::npos) break;
    bytes.remove_prefix(feed + 1);
  }
  return lines;
}

std::string reference_os(const Lines& lines) {
  if (lines.empty()) return std::string(kivo::unknown_os);
  std::string_view name = lines[0];
  if (name.starts_with("NAME='")) name.remove_prefix(6);
  while (name.ends_with('\'')) name.remove_suffix(1);
  return std::string(name);
}

std::optional<std::string> matching_line(const Lines& lines) {
  for (const std::string& line : lines)
    if (line.find("email = ") != std::string::npos) return line;
  return std::nullopt;
}

bool is_ascii(std::string_view text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

std::string_view ascii_trim(std::string_view text) {
  const std::string_view space = " \t\n\v\f\r";
  const std::size_t first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// How a read function hands the bytes over.
struct Pacing {
  std::size_t piece = SIZE_MAX;    // the most bytes one call returns; 0: uneven pieces
  std::size_t fail_at = SIZE_MAX;  // the offset at which a call fails with EIO
};

kivo::ReadFunction reader(std::string_view bytes, Pacing pacing) {
  auto at = std::make_shared<std::size_t>(0);
  auto calls =
      std::make_shared<std::uint32_t>(static_cast<std::uint32_t>(bytes.size()) * 2654435761u);
  return [bytes, pacing, at, calls](char* buffer, std::size_t room) -> ssize_t {
    FUZZ_CHECK(room > 0);
    *calls = *calls * 1103515245u + 12345u;
    if (pacing.piece == 0 && (*calls >> 16) % 5 == 0) {
      errno = EINTR;
      return -1;
    }
    if (*at >= pacing.fail_at) {
      errno = EIO;
      return -1;
    }
    std::size_t count = std::min(room, bytes.size() - *at);
    count = std::min(count, pacing.fail_at - *at);
    if (pacing.piece == 0)
      count = std::min<std::size_t>(count, 1 + (*calls >> 16) % 9000);
    else
      count = std::min(count, pacing.piece);
    std::memcpy(buffer, bytes.data() + *at, count);
    *at += count;
    return static_cast<ssize_t>(count);
  };
}

Lines read_all(std::string_view bytes, Pacing pacing) {
  kivo::LineReader reader_of_lines(reader(bytes, pacing));
  Lines lines;
  while (const auto line = reader_of_lines.next()) lines.emplace_back(*line);
  FUZZ_CHECK(!reader_of_lines.next());  // once stopped, it stays stopped
  return lines;
}

void check_trim(std::string_view text) {
  const std::string_view trimmed = kivo::trim_space(text);
  FUZZ_CHECK(trimmed.empty() || (trimmed.data() >= text.data() &&
                                 trimmed.data() + trimmed.size() <= text.data() + text.size()));
  FUZZ_CHECK(kivo::trim_space(trimmed) == trimmed);
  if (is_ascii(text)) FUZZ_CHECK(trimmed == ascii_trim(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const Lines expected = reference_lines(bytes);

  // A byte at a time costs a call per byte: long inputs go in sevens instead.
  for (const Pacing pacing : {Pacing{}, Pacing{size <= 4096 ? 1u : 7u}, Pacing{0}}) {
    FUZZ_CHECK(read_all(bytes, pacing) == expected);
  }
  const Lines cut = read_all(bytes, Pacing{0, size / 2});
  // Whether a line cut short by the error still counts is open; what it holds is not.
  FUZZ_CHECK(cut.size() <= expected.size());
  for (std::size_t i = 0; i < cut.size(); ++i)
    FUZZ_CHECK(i + 1 < cut.size() ? cut[i] == expected[i] : expected[i].starts_with(cut[i]));

  kivo::LineReader for_os(reader(bytes, Pacing{0}));
  FUZZ_CHECK(kivo::os_name_from(for_os) == reference_os(expected));

  kivo::LineReader for_email(reader(bytes, Pacing{0}));
  const std::string email = kivo::email_from(for_email);
  const std::optional<std::string> line = matching_line(expected);
  if (!line) {
    FUZZ_CHECK(email == kivo::placeholder_email);
  } else {
    std::string_view address = kivo::trim_space(*line);
    if (address.starts_with("email = ")) address.remove_prefix(8);
    FUZZ_CHECK(email == address);
    check_trim(*line);
  }
  if (!expected.empty()) check_trim(expected.front());
  return 0;
}
