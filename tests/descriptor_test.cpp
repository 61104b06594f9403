/*
 * Checks when a Descriptor closes the file descriptor it owns: at the end of its scope, on
 * assignment, and not after a move or a release. Real pipes are used, and the kernel is asked
 * whether a number is still open.
 */
#include "descriptor.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include <gtest/gtest.h>

namespace kivo {
namespace {

// F_GETFD only reads the descriptor's flags, and fails if the number is not open.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Both ends of a fresh pipe, each with its owner.
std::pair<Descriptor, Descriptor> pipe_ends() {
  int fds[2] = {-1, -1};
  EXPECT_EQ(::pipe(fds), 0);
  return {Descriptor(fds[0]), Descriptor(fds[1])};
}

TEST(Descriptor, ClosesOnceWhereverItWasMoved) {
  auto [read_end, write_end] = pipe_ends();
  const int fd = read_end.get();
  {
    Descriptor moved(std::move(read_end));
    // The moved-from owner holds -1, so only `moved` closes the pipe end when its scope ends.
    EXPECT_EQ(read_end.get(), -1);
    EXPECT_EQ(moved.get(), fd);
    EXPECT_TRUE(is_open(fd));
  }
  EXPECT_FALSE(is_open(fd));
}

TEST(Descriptor, AssigningClosesWhatWasHeld) {
  auto [read_end, write_end] = pipe_ends();
  // Both numbers are noted first, as the assignment changes what the owners hold.
  const int old_fd = read_end.get(), new_fd = write_end.get();
  read_end = std::move(write_end);
  EXPECT_FALSE(is_open(old_fd));
  EXPECT_EQ(read_end.get(), new_fd);
  EXPECT_TRUE(is_open(new_fd));
}

TEST(Descriptor, ReleasedIsLeftOpenForItsNewOwner) {
  auto [read_end, write_end] = pipe_ends();
  // From here the test owns the number and has to close it itself.
  const int fd = read_end.release();
  EXPECT_EQ(read_end.get(), -1);
  EXPECT_TRUE(is_open(fd));
  ::close(fd);
}

}  // namespace
}  // namespace kivo
