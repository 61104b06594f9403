// Where a request goes, decided by its target alone.
#pragma once

#include <string>
#include <string_view>

namespace kivo {

// What a request target is answered with, before the method and version are looked at.
enum class Answer { page, options, redirect, bad_request };
struct Routing {
  Answer answer;
  std::string location;  // set for a redirect only
};
// `options` is whether the method is OPTIONS (which makes "*" a valid target).
Routing route(std::string_view target, bool options);

}  // namespace kivo
