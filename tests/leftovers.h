// What a connection may leave behind when it goes, each as the bytes its client sent: the
// session's test hands a session on with each, the black-box isolation test leaves each on a
// connection of a kivo serving on one thread. Either way the next client's answer must not change.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "reply_texts.h"

namespace kivo {

inline const std::vector<std::pair<std::string, std::string>>& leftovers() {
  static const std::string chunked =
      "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  static const std::vector<std::pair<std::string, std::string>> left = {
      {"an empty line", "\r\n"},
      {"empty lines and a CR", "\r\n\r\n\n\r"},
      {"half a request line", "GET /hal"},
      {"half a head", "GET / HTTP/1.1\r\nHost: h\r\nX: "},
      {"a big head unfinished", "GET / HTTP/1.1\r\nX: " + std::string(100'000, 'a')},
      {"a body in progress", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nabc"},
      {"chunks in progress", chunked + "5\r\nab"},
      {"trailers in progress", chunked + "0\r\nT: "},
      {"a continue asked for",
       "PUT / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"},
      {"an HTTP/1.0 request", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"},
      {"a redirect", get("//a")},
      {"a HEAD", "HEAD / HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"a refused request", "GET / HTTP/1.1\r\n\r\n"},
      {"a closing request", get("/", "Connection: close\r\n")},
  };
  return left;
}

}  // namespace kivo
