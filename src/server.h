// HTTP serving: every clean request gets the page; the HTTP layer answers the rest itself.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>

#include "accept_policy.h"
#include "error.h"
#include "http_date.h"
#include "http_session.h"
#include "listener.h"
#include "page.h"
#include "replies.h"
#include "route.h"

namespace kivo {

// The page handler. The page is rendered once, when the handler is made: nothing it shows
// changes while serving, so every request is answered with the same bytes.
class PageHandler {
 public:
  static Result<PageHandler> make(const Template& page, const KivoData& data);
  const std::string& body() const { return body_; }

 private:
  explicit PageHandler(std::string body) : body_(std::move(body)) {}
  std::string body_;
};

// Listens on `address` (":PORT", all IPv4 and IPv6 addresses) and serves until accepting
// fails for good. Returns only then, or at once when listening fails, with the error.
Error serve(std::string_view address, const PageHandler& handler);

// ---- The pieces serve() is made of, open to tests and fuzzing. ----

// The listening socket with its threads: serve() is open() then run().
class Server {
 public:
  static Result<std::unique_ptr<Server>> open(std::string_view address, const PageHandler& handler);
  ~Server();
  std::uint16_t port() const;

  // Serves on `threads` threads until accepting fails for good (its error) or stop().
  Error run(unsigned threads);
  void stop();

 public:
  struct State;

 private:
  explicit Server(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kivo
