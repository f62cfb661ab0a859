/*
 * Checks how error values read and how their cause stays testable through wrapping.
 */
#include "internal/base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace linetally {
namespace {

TEST(ErrorTest, WrapKeepsTheCauseRecognisable) {
  const Error cause = SystemError("open", "/x/events.jsonl", ENOENT);
  EXPECT_EQ(cause.message(), "open /x/events.jsonl: no such file or directory");
  // Each Wrap puts its text and ": " in front; IsNotFound still finds ENOENT under both layers,
  // but not EACCES or a plain message.
  const Error wrapped = Wrap("read file", Wrap("open file", cause));
  EXPECT_EQ(wrapped.message(), "read file: open file: open /x/events.jsonl: no such file or directory");
  EXPECT_TRUE(IsNotFound(wrapped));
  EXPECT_FALSE(IsNotFound(Wrap("x", SystemError("open", "/x", EACCES))));
  EXPECT_FALSE(IsNotFound(Error("no active data file: call Rotate before Append")));
}

TEST(ErrorTest, CauseTextsAreLowerCase) {
  EXPECT_EQ(SystemError("dial tcp", "127.0.0.1:1", ECONNREFUSED).message(),
            "dial tcp 127.0.0.1:1: connection refused");
  // Is matches a system error, or the deadline error, against the std::errc it stands for.
  EXPECT_TRUE(Is(SystemError("dial tcp", "x", ECONNREFUSED), std::errc::connection_refused));
  EXPECT_EQ(DeadlineExceeded().message(), "context deadline exceeded");
  EXPECT_TRUE(Is(DeadlineExceeded(), std::errc::timed_out));
}

}  // namespace
}  // namespace linetally
