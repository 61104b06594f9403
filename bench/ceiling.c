// The bench's ceiling: the least a server on these cores can do to answer wrk with the page.
// No HTTP beyond finding where each request head ends and whether it asks to close; every
// head gets the same prebuilt reply. What kivo and nginx do on top of this is their cost.
//
//   ceiling PORT THREADS PAGE_FILE
//
// Each thread has a listening socket of its own on 127.0.0.1:PORT (SO_REUSEPORT), with
// accepts deferred until the request has arrived (TCP_DEFER_ACCEPT), and its own epoll set.
// A new connection is read at once; a head asking to close gets the reply and the close.
// Prints "ready" once every thread listens; runs until a signal ends it.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

enum { max_fds = 1 << 17, head_room = 2048 };

static char *keep_reply, *close_reply;
static size_t keep_size, close_size;
static int port;

// What is left of a head a read ended inside of. Connections are spread over the threads by
// the kernel, so a descriptor is only ever touched by the thread that accepted it.
struct partial {
  unsigned short size;
  char bytes[head_room];
};
static struct partial *partials[max_fds];

static void die(const char *what) {
  perror(what);
  exit(1);
}

static int write_all(int fd, const char *bytes, size_t size) {
  while (size > 0) {
    ssize_t sent = write(fd, bytes, size);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return -1;  // loopback clients read what they ask for; a full socket is a fault
    bytes += sent;
    size -= (size_t)sent;
  }
  return 0;
}

// Answers every whole head in bytes[0, size); keeps the rest. 1: close the connection.
static int answer(int fd, char *bytes, size_t size) {
  size_t start = 0;
  for (;;) {
    char *end = memmem(bytes + start, size - start, "\r\n\r\n", 4);
    if (!end) break;
    size_t head_size = (size_t)(end - (bytes + start)) + 4;
    char saved = end[2];
    end[2] = '\0';
    int closing = strcasestr(bytes + start, "\nconnection: close") != NULL;
    end[2] = saved;
    if (closing) return write_all(fd, close_reply, close_size), 1;
    if (write_all(fd, keep_reply, keep_size) < 0) return 1;
    start += head_size;
  }
  size_t rest = size - start;
  if (rest == 0) {
    if (partials[fd]) partials[fd]->size = 0;
    return 0;
  }
  if (rest > head_room) return 1;
  if (!partials[fd] && !(partials[fd] = malloc(sizeof(struct partial)))) return 1;
  memmove(partials[fd]->bytes, bytes + start, rest);
  partials[fd]->size = (unsigned short)rest;
  return 0;
}

// Reads what is there; 1 when the connection is done with (closed by either side).
static int serve(int fd) {
  char buffer[16384];
  for (;;) {
    size_t kept = partials[fd] ? partials[fd]->size : 0;
    if (kept) memcpy(buffer, partials[fd]->bytes, kept);
    ssize_t got = read(fd, buffer + kept, sizeof buffer - kept);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return 0;
    if (got <= 0) return 1;
    if (answer(fd, buffer, kept + (size_t)got)) return 1;
    if ((size_t)got < sizeof buffer - kept) return 0;  // a short read: nothing more waits
  }
}

static void finish(int fd) {
  if (partials[fd]) partials[fd]->size = 0;
  close(fd);
}

static int listening_socket(void) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  int on = 1, defer_seconds = 10;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) < 0) die("SO_REUSEPORT");
  if (setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_seconds, sizeof defer_seconds) < 0)
    die("TCP_DEFER_ACCEPT");
  struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons((unsigned short)port)};
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, (struct sockaddr *)&address, sizeof address) < 0) die("bind");
  if (listen(fd, 4096) < 0) die("listen");
  return fd;
}

static void *run(void *ready_fd) {
  int listener = listening_socket();
  int events = epoll_create1(EPOLL_CLOEXEC);
  if (events < 0) die("epoll_create1");
  struct epoll_event event = {.events = EPOLLIN, .data.fd = listener};
  if (epoll_ctl(events, EPOLL_CTL_ADD, listener, &event) < 0) die("epoll_ctl");
  // Tells main this thread listens.
  if (write(*(int *)ready_fd, "", 1) != 1) die("write");
  struct epoll_event ready[256];
  for (;;) {
    int count = epoll_wait(events, ready, 256, -1);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) die("epoll_wait");
    for (int i = 0; i < count; ++i) {
      int fd = ready[i].data.fd;
      if (fd != listener) {
        if (serve(fd)) finish(fd);
        continue;
      }
      for (;;) {
        int accepted = accept4(listener, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (accepted < 0) break;  // EAGAIN, or a lost connection: back to waiting
        if (accepted >= max_fds) {
          close(accepted);
          continue;
        }
        int one = 1;
        setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (serve(accepted)) {
          finish(accepted);
          continue;
        }
        struct epoll_event wait_read = {.events = EPOLLIN, .data.fd = accepted};
        if (epoll_ctl(events, EPOLL_CTL_ADD, accepted, &wait_read) < 0) finish(accepted);
      }
    }
  }
  return NULL;
}

static char *reply(const char *connection, const char *body, size_t body_size, size_t *size) {
  char head[512];
  int head_size = snprintf(head, sizeof head,
                           "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                           "Date: Tue, 22 Dec 2026 00:00:00 GMT\r\nContent-Length: %zu\r\n%s\r\n",
                           body_size, connection);
  char *bytes = malloc((size_t)head_size + body_size);
  if (!bytes) die("malloc");
  memcpy(bytes, head, (size_t)head_size);
  memcpy(bytes + head_size, body, body_size);
  *size = (size_t)head_size + body_size;
  return bytes;
}

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: ceiling PORT THREADS PAGE_FILE\n");
    return 2;
  }
  port = atoi(argv[1]);
  int threads = atoi(argv[2]);
  if (port <= 0 || port > 65535 || threads <= 0) {
    fprintf(stderr, "ceiling: bad port or thread count\n");
    return 2;
  }
  int page = open(argv[3], O_RDONLY);
  struct stat facts;
  if (page < 0 || fstat(page, &facts) < 0) die(argv[3]);
  char *body = malloc((size_t)facts.st_size + 1);
  if (!body || read(page, body, (size_t)facts.st_size) != facts.st_size) die("read");
  close(page);
  keep_reply = reply("", body, (size_t)facts.st_size, &keep_size);
  close_reply = reply("Connection: close\r\n", body, (size_t)facts.st_size, &close_size);

  int ready[2];
  if (pipe(ready) < 0) die("pipe");
  for (int i = 0; i < threads; ++i) {
    pthread_t thread;
    if (pthread_create(&thread, NULL, run, &ready[1]) != 0) die("pthread_create");
  }
  for (int i = 0; i < threads; ++i) {
    char byte;
    if (read(ready[0], &byte, 1) != 1) die("read");
  }
  printf("ready\n");
  fflush(stdout);
  for (;;) pause();
}
