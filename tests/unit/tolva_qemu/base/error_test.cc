#include <gtest/gtest.h>

#include <cerrno>

#include "tolva_qemu/base/error.h"

using namespace tolva_qemu;

TEST(ErrorChain, ContextWrapsOutermostFirstAndKeepsKind) {
  Error e = errno_error(ENOENT).context("Failed to read cluster state").context("cluster state at /x");
  EXPECT_EQ(e.chain(), "cluster state at /x: Failed to read cluster state: No such file or directory");
  EXPECT_EQ(e.kind(), IoKind::NotFound);
  EXPECT_EQ(e.os_code(), ENOENT);
}

TEST(ErrorKinds, FromErrno) {
  EXPECT_EQ(errno_error(EACCES).kind(), IoKind::PermissionDenied);
  EXPECT_EQ(errno_error(EWOULDBLOCK).kind(), IoKind::WouldBlock);
  EXPECT_EQ(errno_error(EPIPE).kind(), IoKind::BrokenPipe);
  EXPECT_EQ(errno_error(EIO).kind(), IoKind::Other);
  EXPECT_EQ(errno_error(EIO).os_code(), EIO);
  EXPECT_FALSE(Error::plain("x").is_io());
}
