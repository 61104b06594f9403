# kivo's modules (under src/) and its fuzz targets (tests/fuzz/NAME_fuzz.cpp), listed once for
# the program's build and for the fuzz build, which is a project of its own.
set(kivo_sources
  accept_policy.cpp
  body_framing.cpp
  connection.cpp
  console.cpp
  event_loop.cpp
  facts.cpp
  flags.cpp
  give_way.cpp
  held_bytes.cpp
  http_date.cpp
  http_session.cpp
  listener.cpp
  page.cpp
  path.cpp
  replies.cpp
  request_bounds.cpp
  request_head.cpp
  route.cpp
  server.cpp
  transfer_codings.cpp
  worker.cpp)
set(kivo_fuzz_targets flags int64 lines paths http)
