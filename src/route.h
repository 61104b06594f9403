// Where a request goes, decided by its target alone.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kivo {

// What a request target is answered with, before the method and version are looked at.
enum class Answer { page, options, redirect, bad_request };
struct Routing {
  Answer answer;
  // For a redirect: the target's clean path, with its query as it came when it had one.
  std::string clean;
};
// `options` is whether the method is OPTIONS (which makes "*" a valid target).
Routing route(std::string_view target, bool options);

// A redirect's Location for the clean form of a target: its size first, so that it is held in a
// block of exactly that size, then its bytes, written to `out`, which holds that many.
std::size_t location_size(std::string_view clean);
void write_location(std::string_view clean, char* out);

}  // namespace kivo
