// Starting kivo the way a user does, with a home directory, a port and, where the machine
// allows it, an /etc of the test's own; and reading the two facts back from the page.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http.h"
#include "process.h"

namespace kivo::blackbox {

inline const std::string kBinary = KIVO_BINARY;
inline const std::string kReady2 = "Press Ctrl+C to stop\n";

inline std::string ready_lines(std::string_view port) {
  return "Web server is available at http://0.0.0.0:" + std::string(port) + "\n" + kReady2;
}

inline std::string usage(std::string_view argv0) {
  return "Usage of " + std::string(argv0) + ":\n  -p int\n    \tset the port for kivo to use (default 1437)\n";
}

// A plain environment; `home` absent means HOME is not set at all.
inline std::vector<std::string> environment(std::optional<std::string> home, std::string_view tz = "UTC") {
  std::vector<std::string> env = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                  "LANG=C", "TZ=" + std::string(tz)};
  if (home) env.push_back("HOME=" + *home);
  return env;
}

inline Spawn kivo_spawn(std::vector<std::string> args, std::vector<std::string> env) {
  Spawn s{kBinary, {kBinary}, std::move(env)};
  s.argv.insert(s.argv.end(), args.begin(), args.end());
  return s;
}

struct Outcome {
  std::string status;
  std::string out;
  std::string err;
};

// Runs to the end (bounded); a child that outlives the bound is killed and shows as "still running".
inline Outcome run(const Spawn& spawn, Clock::duration bound = 10s) {
  Process p(spawn);
  const auto status = p.wait_exit(bound);
  return {describe_status(status), p.out(), p.err()};
}

// Whether a child dropped to uid 65534 can run the binary from where it was built.
inline bool nobody_can_run_kivo() {
  static const bool yes = [] {
    if (::geteuid() != 0) return false;
    Spawn spawn = kivo_spawn({"-h"}, environment(std::nullopt));
    spawn.as_nobody = true;
    return run(spawn).status == "exit 0";
  }();
  return yes;
}

// A home directory with the given .gitconfig; nothing for no file at all.
class Home {
 public:
  explicit Home(std::optional<std::string_view> gitconfig) {
    if (gitconfig) dir_.write(".gitconfig", *gitconfig);
  }
  const std::string& path() const { return dir_.path(); }
  const TempDir& dir() const { return dir_; }

  // Lets an unprivileged child reach the directory and read its files.
  void open_to_all() const { ::chmod(path().c_str(), 0755); }

 private:
  TempDir dir_;
};

// A started kivo that has printed its ready lines; killed by its pid when the handle goes.
struct Running {
  std::unique_ptr<Process> process;
  bool ready = false;
};

inline Running start(const Spawn& spawn) {
  Running r{std::make_unique<Process>(spawn)};
  r.ready = r.process->wait_for_out(kReady2, 10s);
  return r;
}

// GET / on the loopback address; the reply, or nothing if none came.
inline std::optional<Response> fetch(int port, std::string_view target = "/", int family = AF_INET) {
  auto c = Connection::open(family, port);
  if (!c || !c->send(request("GET", target, "Connection: close\r\n"))) return std::nullopt;
  return c->read_response();
}

struct Facts {
  std::string os;
  std::string email;
};

// The two facts as the page shows them: the label div, then the div after it.
inline std::optional<Facts> page_facts(std::string_view page) {
  const std::string_view label = "<div class=\"label\">";
  const size_t os_at = page.find(label);
  if (os_at == std::string_view::npos) return std::nullopt;
  const size_t os_begin = os_at + label.size();
  const size_t os_end = page.find("</div>", os_begin);
  if (os_end == std::string_view::npos) return std::nullopt;
  size_t next = os_end + 6;
  while (next < page.size() && std::string_view(" \t\r\n").find(page[next]) != std::string_view::npos) ++next;
  if (page.substr(next, 5) != "<div>") return std::nullopt;
  const size_t email_begin = next + 5;
  const size_t email_end = page.find("</div>", email_begin);
  if (email_end == std::string_view::npos) return std::nullopt;
  return Facts{std::string(page.substr(os_begin, os_end - os_begin)),
               std::string(page.substr(email_begin, email_end - email_begin))};
}

// Starts kivo, fetches the page and reads the facts back; the reason in `why` when it can't.
inline std::optional<Facts> served_facts(const Spawn& spawn, int port, std::string& why) {
  Running k = start(spawn);
  if (!k.ready) {
    why = "not ready; stdout: " + k.process->out() + " stderr: " + k.process->err();
    return std::nullopt;
  }
  const auto reply = fetch(port);
  if (!reply || reply->status != 200) {
    why = reply ? "status " + std::to_string(reply->status) : "no reply";
    return std::nullopt;
  }
  auto facts = page_facts(reply->body);
  if (!facts) why = "no label and e-mail divs in the page";
  return facts;
}

// A TCP socket as the kernel's tables (/proc/net/tcp and tcp6) show it.
struct TcpSocket {
  int local_port = 0;
  int remote_port = 0;
  int state = 0;       // 1 for established, 10 for listening
  long tx_queue = 0;   // bytes unsent or unacknowledged
  long rx_queue = 0;   // bytes received and not yet read by the process
  std::string inode;   // the INODE of a descriptor linked to "socket:[INODE]"
};

// Every TCP socket of every process on this host, each once. The kernel's tables are read a
// page at a time, not as one snapshot: while other programs open and close sockets, one can be
// listed twice, so a socket seen again by its inode is left out (those in TIME_WAIT have none).
inline std::vector<TcpSocket> tcp_table() {
  std::vector<TcpSocket> found;
  std::set<std::string> seen;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (local.empty() || (inode != "0" && !seen.insert(inode).second)) continue;
      const auto port_of = [](const std::string& address) {
        return std::stoi(address.substr(address.rfind(':') + 1), nullptr, 16);
      };
      found.push_back({port_of(local), port_of(remote), std::stoi(state, nullptr, 16),
                       std::stol(queues.substr(0, queues.find(':')), nullptr, 16),
                       std::stol(queues.substr(queues.find(':') + 1), nullptr, 16), inode});
    }
  }
  return found;
}

// The TCP ports a process listens on, from its socket descriptors and the kernel's tables.
inline std::vector<int> listening_ports(pid_t pid) {
  std::set<std::string> inodes;
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = ::opendir(fd_dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      char target[256] = {};
      const std::string link = fd_dir + "/" + e->d_name;
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      const std::string t(target, n > 0 ? static_cast<size_t>(n) : 0);
      if (t.rfind("socket:[", 0) == 0) inodes.insert(t.substr(8, t.size() - 9));
    }
    ::closedir(d);
  }
  std::vector<int> ports;
  for (const TcpSocket& socket : tcp_table())
    if (socket.state == 10 && inodes.count(socket.inode)) ports.push_back(socket.local_port);
  return ports;
}

// What /etc holds inside a private mount namespace.
enum class Etc { file, directory, nothing };

// Runs programs with a fresh, empty tmpfs over /etc that only they see.
class PrivateEtc {
 public:
  static const PrivateEtc& get() {
    static const PrivateEtc probe;
    return probe;
  }

  bool available() const { return !unshare_.empty(); }
  const std::string& why_not() const { return why_not_; }

  // The argv that runs `args` (a program and its arguments) with /etc holding `etc`
  // (for a file: a copy of `fixture` as /etc/os-release, with `mode`).
  std::vector<std::string> wrap(Etc etc, const std::string& fixture, std::vector<std::string> args,
                                mode_t mode = 0644) const {
    static const std::string script =
        "mount -t tmpfs kivo-etc /etc || exit 97\n"
        "case \"$1\" in\n"
        "  file) cp \"$2\" /etc/os-release && chmod \"$3\" /etc/os-release || exit 97 ;;\n"
        "  directory) mkdir /etc/os-release || exit 97 ;;\n"
        "esac\n"
        "shift 3\n"
        "exec \"$@\"\n";
    const char* kind = etc == Etc::file ? "file" : etc == Etc::directory ? "directory" : "nothing";
    char octal[8];
    std::snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(mode));
    std::vector<std::string> argv = {unshare_, flags_, "/bin/sh", "-c", script, "sh", kind, fixture, octal};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

 private:
  PrivateEtc() {
    for (const char* path : {"/usr/bin/unshare", "/bin/unshare"})
      if (::access(path, X_OK) == 0) candidate_ = path;
    if (candidate_.empty()) {
      why_not_ = "no unshare program on this machine";
      return;
    }
    const std::string flags = ::geteuid() == 0 ? "-m" : "-rm";
    const Outcome probe = run(Spawn{candidate_,
                                    {candidate_, flags, "/bin/sh", "-c",
                                     "mount -t tmpfs kivo-etc /etc && echo ok >/etc/probe && cat /etc/probe"},
                                    environment(std::nullopt)},
                              10s);
    if (probe.status != "exit 0" || probe.out != "ok\n") {
      why_not_ = "this machine allows no private mount namespace with a tmpfs over /etc (unshare " + flags +
                 ": " + probe.status + ", " + probe.err + ")";
      return;
    }
    unshare_ = candidate_;
    flags_ = flags;
  }

  std::string candidate_;
  std::string unshare_;
  std::string flags_;
  std::string why_not_;
};

}  // namespace kivo::blackbox
