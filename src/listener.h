// The listening socket serving starts from.
#pragma once

#include <cstdint>
#include <string_view>

#include "descriptor.h"
#include "error.h"

namespace kivo {

// A listening socket on all addresses of the port that ":PORT" names.
struct ListenSocket {
  Descriptor fd;
  bool ipv6 = true;  // false where the host has no IPv6
  std::uint16_t port = 0;
};
// Fails with the text that ends serving ("listen tcp :80: bind: permission denied").
Result<ListenSocket> open_listener(std::string_view address);

}  // namespace kivo
