/*
 * Pins what an error keeps on its way up to a caller. Its kind survives wrapping and rewording,
 * and a later wrap puts its text in front of the earlier one. Two small helpers show a failure
 * passing through TELVARO_TRY.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace telvaro::core {
namespace {

Result<int> half(int n) {
  if (n % 2 != 0) return fail(fmt::format("odd number {}", n), ErrorKind::invalid);
  return n / 2;
}

Result<int> quarter(int n) {
  // TELVARO_TRY yields the value or returns the failure from quarter: 8 gives 4 and then 2, while
  // 6 gives 3, on which the second half() fails with "odd number 3".
  int h = TELVARO_TRY(half(n));
  return TELVARO_TRY(half(h));
}

TEST(Error, WrappingKeepsTheKind) {
  Error base = no_rows_error();
  Error wrapped = base.wrap("load video").wrap("page");
  EXPECT_EQ(wrapped.message(), "page: load video: sql: no rows in result set");
  EXPECT_TRUE(wrapped.is(ErrorKind::not_found));
  EXPECT_TRUE(base.reword("ffmpeg: " + base.message() + " (x)").is(ErrorKind::not_found));
  EXPECT_EQ(cancelled_error().message(), "context canceled");
}

TEST(Error, SystemFailuresReadLikeTheSystemsOwn) {
  Error e = Error::from_errno(ENOENT, "open", "/no/such");
  EXPECT_EQ(e.message(), "open /no/such: no such file or directory");
  EXPECT_TRUE(e.is(ErrorKind::not_exist));
  struct Case {
    int err;
    ErrorKind kind;
  };
  // EACCES and EPERM share one kind, and EIO stands for an errno that maps to no special kind and
  // ends as other.
  for (auto [err, kind] : {Case{ENOENT, ErrorKind::not_exist}, Case{EACCES, ErrorKind::permission},
                           Case{EPERM, ErrorKind::permission}, Case{EEXIST, ErrorKind::exists},
                           Case{ECANCELED, ErrorKind::cancelled}, Case{EFBIG, ErrorKind::too_large},
                           Case{EBUSY, ErrorKind::busy}, Case{EIO, ErrorKind::other}}) {
    EXPECT_TRUE(Error::from_errno(err, "open", "x").is(kind)) << errno_text(err);
  }
}

TEST(Error, TryPropagatesTheFirstFailure) {
  EXPECT_EQ(quarter(8).value(), 2);
  auto odd = quarter(6);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message(), "odd number 3");
  EXPECT_TRUE(odd.error().is(ErrorKind::invalid));
}

}  // namespace
}  // namespace telvaro::core
