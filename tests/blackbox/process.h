// Running the program under test as a child process: fixed argv and environment, its
// output on pipes, every wait bounded, and the child killed and reaped when the
// handle goes away, also when a test fails half-way, and by the kernel when the test
// process itself is killed.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::blackbox {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A directory of its own under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/kivo-blackbox-XXXXXX";
    if (mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp: " + std::string(strerror(errno)));
    path_ = name;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string at(std::string_view name) const { return path_ + "/" + std::string(name); }

  // Writes a file (making its folders), byte for byte, and returns its full path.
  std::string write(std::string_view name, std::string_view bytes) const {
    const std::string full = at(name);
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + full);
    return full;
  }

  std::string make_dir(std::string_view name) const {
    const std::string full = at(name);
    std::filesystem::create_directories(full);
    return full;
  }

 private:
  std::string path_;
};

// Where the child's standard output goes.
enum class StdoutTo {
  pipe,         // read by the test
  broken_pipe,  // a pipe whose reading end is already closed
  dev_full,     // every write fails with "no space left on device"
};

struct Spawn {
  std::string file;               // the program to execute
  std::vector<std::string> argv;  // argv[0] as the program is told it was invoked
  std::vector<std::string> env;   // the whole environment, NAME=value
  std::string cwd{};              // empty: the test's own working directory
  StdoutTo stdout_to = StdoutTo::pipe;
  bool as_nobody = false;         // drop to uid/gid 65534 before executing (needs root)
  rlim_t max_files = 0;           // a lower RLIMIT_NOFILE for the child; 0 keeps the test's own
};

// "exit N", "signal N", or "still running": one string that reads well in a failed check.
inline std::string describe_status(std::optional<int> status) {
  if (!status) return "still running";
  if (WIFEXITED(*status)) return "exit " + std::to_string(WEXITSTATUS(*status));
  if (WIFSIGNALED(*status)) return "signal " + std::to_string(WTERMSIG(*status));
  return "status " + std::to_string(*status);
}

class Process {
 public:
  explicit Process(const Spawn& spawn) { start(spawn); }
  ~Process() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      int ignored = 0;
      while (::waitpid(pid_, &ignored, 0) < 0 && errno == EINTR) {
      }
    }
    close_fd(out_fd_);
    close_fd(err_fd_);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

  bool running() {
    reap(WNOHANG);
    return !status_;
  }

  void signal(int sig) const { ::kill(pid_, sig); }

  // Reads output until standard output holds `text`, the child ends, or the bound passes.
  bool wait_for_out(std::string_view text, Clock::duration bound) {
    const auto deadline = Clock::now() + bound;
    while (out_.find(text) == std::string::npos) {
      if (Clock::now() >= deadline) return false;
      if (!running() && out_fd_ < 0 && err_fd_ < 0) return false;
      if (!running()) drain(deadline);
      else pump(10ms);
    }
    return true;
  }

  // Waits for the child to end, collecting all it wrote; nothing if the bound passes first.
  std::optional<int> wait_exit(Clock::duration bound) {
    const auto deadline = Clock::now() + bound;
    while (running()) {
      if (Clock::now() >= deadline) return std::nullopt;
      pump(10ms);
    }
    drain(deadline + 2s);
    return status_;
  }

  // Kills the child by its pid and reaps it; returns how it ended.
  std::optional<int> kill_and_reap() {
    if (running()) signal(SIGKILL);
    return wait_exit(5s);
  }

 private:
  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  void start(const Spawn& spawn) {
    std::vector<char*> argv;
    for (const auto& a : spawn.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : spawn.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    int child_out = -1;
    if (spawn.stdout_to == StdoutTo::dev_full) {
      child_out = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    } else {
      if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
      child_out = out_pipe[1];
      if (spawn.stdout_to == StdoutTo::broken_pipe) close_fd(out_pipe[0]);
    }
    const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const char* cwd = spawn.cwd.empty() ? nullptr : spawn.cwd.c_str();

    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0)
      exec_child(spawn, argv.data(), envp.data(), null_in, child_out, err_pipe[1], cwd, parent);

    ::close(null_in);
    ::close(child_out);
    ::close(err_pipe[1]);
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
    for (int fd : {out_fd_, err_fd_})
      if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }

  // Only async-signal-safe calls between fork and exec.
  [[noreturn]] static void exec_child(const Spawn& spawn, char** argv, char** envp, int in, int out,
                                      int err, const char* cwd, pid_t parent) {
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // Dispositions set to "ignore" survive exec; the program must start with the defaults.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (cwd != nullptr && ::chdir(cwd) != 0) ::_exit(126);
    if (spawn.max_files != 0) {
      const rlimit files{spawn.max_files, spawn.max_files};
      if (::setrlimit(RLIMIT_NOFILE, &files) != 0) ::_exit(126);
    }
    if (spawn.as_nobody && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
      ::_exit(126);
    // Killed with the thread that started it, however that ends; set after the change of user,
    // which clears it. Should the test have gone already, there is no one to kill it later.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(126);
    ::execve(spawn.file.c_str(), argv, envp);
    ::_exit(127);
  }

  void reap(int flags) {
    if (status_) return;
    int status = 0;
    pid_t got = 0;
    do got = ::waitpid(pid_, &status, flags);
    while (got < 0 && errno == EINTR);
    if (got == pid_) status_ = status;
  }

  // Waits up to `wait` for output, then takes whatever is there.
  void pump(Clock::duration wait) {
    pollfd fds[2];
    int n = 0;
    for (int fd : {out_fd_, err_fd_})
      if (fd >= 0) fds[n++] = pollfd{fd, POLLIN, 0};
    if (n == 0) {
      ::usleep(static_cast<useconds_t>(std::chrono::duration_cast<std::chrono::microseconds>(wait).count()));
      return;
    }
    ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()));
    take(out_fd_, out_);
    take(err_fd_, err_);
  }

  static void take(int& fd, std::string& into) {
    if (fd < 0) return;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        into.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) close_fd(fd);
      return;
    }
  }

  void drain(Clock::time_point deadline) {
    while ((out_fd_ >= 0 || err_fd_ >= 0) && Clock::now() < deadline) pump(10ms);
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  std::optional<int> status_;
};

}  // namespace kivo::blackbox
