// EXPECT_OK(expr) and ASSERT_OK(expr): expr, an Error or a Result<T>, is a
// success; on failure the message shows the expression and the error's text.
// Further text streams as with any assertion: ASSERT_OK(r) << "while ...".
#pragma once

#include <gtest/gtest.h>

#include "core/error.h"

namespace zevrin::testsupport {

inline const Error& errorOf(const Error& e) {
  return e;
}
template <class T>
const Error& errorOf(const Result<T>& r) {
  return r.error();
}

template <class T>
::testing::AssertionResult isOk(const char* expr, const T& v) {
  const Error& e = errorOf(v);
  if (e.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << expr << ": " << e.text();
}

}  // namespace zevrin::testsupport

#define EXPECT_OK(expr) EXPECT_PRED_FORMAT1(::zevrin::testsupport::isOk, expr)
#define ASSERT_OK(expr) ASSERT_PRED_FORMAT1(::zevrin::testsupport::isOk, expr)
