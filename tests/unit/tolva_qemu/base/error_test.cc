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

// Content that does not decode is an invalid-data error like others of its kind, told apart by
// its mark alone, which the context added above it keeps.
TEST(ErrorKinds, UndecodableContentIsMarkedThroughItsContext) {
  const Error e = Error::undecodable("EOF while parsing a value at line 1 column 0").context("runtime record");
  EXPECT_EQ(e.kind(), IoKind::InvalidData);
  EXPECT_EQ(e.os_code(), 0);
  EXPECT_TRUE(e.is_undecodable());
  EXPECT_EQ(e.chain(), "runtime record: EOF while parsing a value at line 1 column 0");
  EXPECT_FALSE(Error::io(IoKind::InvalidData, "/x is not a regular file").is_undecodable());
  EXPECT_FALSE(errno_error(EIO).is_undecodable());
}
