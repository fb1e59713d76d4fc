// The logger's outputs, thresholds and file rules.
#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

#include "core/log.h"
#include "test_support.h"

namespace {

using vx::test::read_file;
using vx::test::ScratchDir;
using vx::test::StdoutCapture;

class LogTest : public ::testing::Test {
 protected:
  // Runs before dir_ is destroyed, so the log file is closed before its directory goes away. It
  // also keeps one test's outputs from reaching the next.
  void TearDown() override { vx_log_disable(); }
  ScratchDir dir_;
};

TEST_F(LogTest, ThresholdsRouteEachLevel) {
  struct Case {
    unsigned console, file, level;
    bool on_console, in_file;
  };
  // A message passes when its level is at or above the output's threshold: 3 lets WRN through and
  // stops DBG, and 5 stops even ERR. The two outputs decide independently.
  const Case cases[] = {
      {3, 1, VEXIL_LOG_DBG, false, true}, {3, 1, VEXIL_LOG_WRN, true, true},
      {3, 1, VEXIL_LOG_TRC, false, false}, {0, 5, VEXIL_LOG_TRC, true, false},
      {5, 5, VEXIL_LOG_ERR, false, false}, {5, 0, VEXIL_LOG_ERR, false, true},
  };
  int n = 0;
  for (const Case &c : cases) {
    // Each case gets a fresh file. The number is raised here, so the first case writes t0.log but
    // reports itself as case 1.
    const std::string path = std::to_string(n++).insert(0, 1, 't') + ".log";  // -O3 misreads "t" + string (-Wrestrict)
    ASSERT_TRUE(vx_log_enable(VEXIL_LOG_FILE, c.file, path.c_str()));
    ASSERT_TRUE(vx_log_enable(VEXIL_LOG_CONSOLE, c.console, nullptr));
    StdoutCapture out;
    VX_LOG(c.level, "[%s] msg %d\n", "case", n);
    const std::string console = out.text();
    vx_log_disable();
    EXPECT_EQ(console.find("msg") != std::string::npos, c.on_console) << "case " << n;
    EXPECT_EQ(read_file(path).find("msg") != std::string::npos, c.in_file) << "case " << n;
  }
}

TEST_F(LogTest, LineFormatHasStampThreadTagAndText) {
  ASSERT_TRUE(vx_log_enable(VEXIL_LOG_FILE, 0, "fmt.log"));
  vx_log_enable(VEXIL_LOG_CONSOLE, 5, nullptr);
  VX_WRN("[%s] hello %d\n", "op", 7);
  // A raw message gets no stamp, level tag or line end, so the expected text stops right after
  // "tail".
  vx_log_raw(4, "raw %s", "tail");
  vx_log_disable();
  const std::string text = read_file("fmt.log");
  const std::regex line(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\[\d+\]\[WRN\] \[op\] hello 7\nraw tail$)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
}

TEST_F(LogTest, FileIsKeptAppendedAndNotReopened) {
  { std::ofstream("keep.log") << "old\n"; }
  ASSERT_TRUE(vx_log_enable(VEXIL_LOG_FILE, 1, "keep.log"));
  VX_DBG("[%s] one\n", "t");
  // Same name, and no name: the open file stays, nothing is truncated.
  ASSERT_TRUE(vx_log_enable(VEXIL_LOG_FILE, 1, "keep.log"));
  // A null name must not switch to the fallback vx.log while a file is open, which the last check
  // confirms.
  ASSERT_TRUE(vx_log_enable(VEXIL_LOG_FILE, 1, nullptr));
  VX_DBG("[%s] two\n", "t");
  vx_log_disable();
  const std::string text = read_file("keep.log");
  EXPECT_EQ(text.rfind("old\n", 0), 0u);
  EXPECT_NE(text.find("one"), std::string::npos);
  EXPECT_NE(text.find("two"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists("vx.log"));
}

TEST_F(LogTest, NoPathAndNoOpenFileUsesVxLog) {
  ASSERT_TRUE(vx_log_enable(VEXIL_LOG_FILE, 1, nullptr));
  VX_ERR("[%s] x\n", "t");
  vx_log_disable();
  EXPECT_NE(read_file("vx.log").find("[t] x"), std::string::npos);
}

TEST_F(LogTest, BadIndexChangesNothingAndDisableSilences) {
  ASSERT_TRUE(vx_log_enable(VEXIL_LOG_FILE, 1, "a.log"));
  // Index 3 is neither output. Had its threshold of 0 been applied to the file, the trace line
  // below would show up there.
  EXPECT_FALSE(vx_log_enable(3, 0, nullptr));
  VX_TRC("[%s] trace\n", "t");  // file threshold is still 1
  EXPECT_EQ(vx_log_disable(), 0);
  // Level 4 would pass the file's threshold of 1, so only the disable keeps it out.
  vx_log_raw(4, "after disable\n");
  EXPECT_EQ(read_file("a.log"), "");
}

// The failure is reported on stderr, since the log itself could not be opened, and the console
// output still works afterwards.
TEST_F(LogTest, UnopenableFileFailsButKeepsConsole) {
  testing::internal::CaptureStderr();
  EXPECT_FALSE(vx_log_enable(VEXIL_LOG_FILE, 1, "no/such/dir/x.log"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "cannot open file no/such/dir/x.log for write\n");
  vx_log_enable(VEXIL_LOG_CONSOLE, 3, nullptr);
  StdoutCapture out;
  VX_WRN("[%s] still here\n", "t");
  EXPECT_NE(out.text().find("still here"), std::string::npos);
}

// Four threads with 200 messages each make 800 lines. Mixed text would break the pattern and a
// lost message the count; the order between threads is left open.
TEST_F(LogTest, ConcurrentMessagesStayOnTheirLines) {
  ASSERT_TRUE(vx_log_enable(VEXIL_LOG_FILE, 0, "mt.log"));
  vx_log_enable(VEXIL_LOG_CONSOLE, 5, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) VX_DBG("[%s] thread %d line %d\n", "mt", t, i);
    });
  for (auto &th : threads) th.join();
  vx_log_disable();
  std::istringstream in(read_file("mt.log"));
  const std::regex line(R"(^\S+ \S+\[\d+\]\[DBG\] \[mt\] thread \d line \d+$)");
  int lines = 0;
  for (std::string l; std::getline(in, l); ++lines) ASSERT_TRUE(std::regex_match(l, line)) << l;
  EXPECT_EQ(lines, 800);
}

}  // namespace
