// The C boundary's guard: an escaped exception becomes the failure value and
// one log line; a normal result passes through untouched.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>

#include "core/guard.h"
#include "test_support.h"

namespace {

int boundary(int what) {
  return VX_GUARDED(-7, {
    switch (what) {
      case 1: throw std::runtime_error("broken wire");
      case 2: throw std::bad_alloc();
      case 3: throw 42;
      default: return what * 10;
    }
  });
}

void void_boundary(bool fail, int &reached) {
  VX_GUARDED_VOID({
    if (fail) throw std::logic_error("no way");
    reached = 1;
  });
}

TEST(Guard, TurnsEveryExceptionIntoTheFailureValueAndOneLine) {
  vx::test::ScratchDir dir;
  ASSERT_TRUE(vx_log_enable(VEXIL_LOG_FILE, VEXIL_LOG_DBG, "guard.log"));
  EXPECT_EQ(boundary(4), 40);
  EXPECT_EQ(boundary(1), -7);
  EXPECT_EQ(boundary(2), -7);
  EXPECT_EQ(boundary(3), -7);
  int reached = 0;
  void_boundary(true, reached);
  EXPECT_EQ(reached, 0);
  void_boundary(false, reached);
  EXPECT_EQ(reached, 1);
  vx_log_disable();
  const std::string log = vx::test::read_file("guard.log");
  EXPECT_NE(log.find("[ERR] [boundary] internal error: broken wire\n"), std::string::npos);
  EXPECT_NE(log.find("[ERR] [boundary] internal error: out of memory\n"), std::string::npos);
  EXPECT_NE(log.find("[ERR] [boundary] internal error: unknown exception\n"), std::string::npos);
  EXPECT_NE(log.find("[ERR] [void_boundary] internal error: no way\n"), std::string::npos);
  std::size_t lines = 0;
  for (char c : log) lines += c == '\n';
  EXPECT_EQ(lines, 4u);  // one line per escaped exception, none for normal results
}

}  // namespace
