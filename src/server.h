// HTTP serving: every clean request gets the page; the HTTP layer answers the rest itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "error.h"

namespace kivo {

// Listens on `address` (":PORT", all IPv4 and IPv6 addresses) and serves `page`, the rendered
// document, until accepting fails for good. Returns only then, or at once when listening fails,
// with the error.
Error serve(std::string_view address, std::string_view page);

// The listening socket with its threads: serve() is open() then run().
class Server {
 public:
  static Result<std::unique_ptr<Server>> open(std::string_view address, std::string_view page);
  ~Server();
  std::uint16_t port() const;

  // Serves on `threads` threads until accepting fails for good (its error) or stop().
  Error run(unsigned threads);
  void stop();

 private:
  struct State;
  explicit Server(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kivo
