/*
 * Exercises the socket wrappers on real loopback and Unix-domain sockets within one thread.
 * Descriptors from OpenSocket and AcceptConnection must carry the close-on-exec flag, and
 * SendNoSignal must deliver bytes to an open peer but fail with EPIPE, without a signal, once the
 * peer has closed.
 */
#include "common/platform/socket_calls.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

namespace halvo::platform {
namespace {

bool ClosedOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(SocketCallsTest, SocketsAndAcceptedConnectionsAreClosedOnExec) {
  int listener = OpenSocket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  EXPECT_TRUE(ClosedOnExec(listener));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 in the zeroed address lets the system pick a free port; getsockname below writes it
  // back into the address that connect uses.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);

  int client = OpenSocket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The listener's backlog holds the finished connection, so a single thread can connect first and
  // accept afterwards.
  int accepted = AcceptConnection(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  EXPECT_TRUE(ClosedOnExec(accepted));
  ::close(accepted);
  ::close(client);
  ::close(listener);
}

// The default action of SIGPIPE ends the process: a send that raised it
// would end this test program.
TEST(SocketCallsTest, ASendToAClosedPeerIsEpipeAndNoSignal) {
  struct sigaction dflt {}, before {};
  dflt.sa_handler = SIG_DFL;
  ASSERT_EQ(::sigaction(SIGPIPE, &dflt, &before), 0);

  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ::close(pair[1]);
  const char byte = 'x';
  // Cleared so that a stale EPIPE cannot satisfy the check below.
  errno = 0;
  EXPECT_EQ(SendNoSignal(pair[0], &byte, 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(pair[0]);

  // Nothing is left pending or blocked for a later call to run into.
  sigset_t pending, mask;
  ASSERT_EQ(::sigpending(&pending), 0);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  // With a null new set the call only reads the current mask, whatever the first argument says.
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &mask), 0);
  EXPECT_FALSE(sigismember(&mask, SIGPIPE));
  ::sigaction(SIGPIPE, &before, nullptr);
}

TEST(SocketCallsTest, ASendDeliversItsBytes) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  EXPECT_EQ(SendNoSignal(pair[0], "hello", 5), 5);
  // Zeroed and larger than the message, so the five bytes read are NUL-terminated for the string
  // comparison.
  char got[8] = {};
  EXPECT_EQ(::read(pair[1], got, sizeof got), 5);
  EXPECT_STREQ(got, "hello");
  ::close(pair[0]);
  ::close(pair[1]);
}

}  // namespace
}  // namespace halvo::platform
