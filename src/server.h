// HTTP serving: every clean request gets the page; the HTTP layer answers the rest itself.
#pragma once

#include <string>
#include <string_view>

#include "error.h"
#include "page.h"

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

}  // namespace kivo
