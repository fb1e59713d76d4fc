// The depth pipeline on frames of the virtual camera's time-of-flight model:
// decoded distances and amplitudes against the model's ground truth.
#include <cmath>
#include <string>
#include <vector>

#include "chip/calculation.h"
#include "chip/pru.h"
#include "depth_test_support.h"
#include "test_support.h"
#include "vexil.h"

namespace vx::test {
namespace {

class DepthModelTest : public DepthTest {
 protected:
  void SetUp() override {
    DepthTest::SetUp();
    vexil_init("depth-model.log");
    vx_log_enable(VEXIL_LOG_CONSOLE, VEXIL_LOG_OFF, nullptr);
  }
  void TearDown() override {
    vexil_dev_close(&dev_);
    vexil_vcam_detach_all();
    vexil_uninit();
    DepthTest::TearDown();
  }

  ScratchDir dir_;
  vexil_dev_t dev_{};
};

TEST_F(DepthModelTest, DistancesAndAmplitudesMatchTheScenesTruth) {
  struct Case {
    const char *setting;
    int part, pixels;
  } cases[] = {{"scene=wall:1.8", 2, 320 * 240},
               {"scene=plane:1.5:30", 2, 320 * 240},
               {"scene=sphere:1:0.25:2", 2, 320 * 240},
               {"scene=box:2:0.5", 2, 320 * 240},
               // An EPC camera's driver programs its window at open; a camera
               // no driver programs keeps the epc635's whole 160 x 60 area.
               {"chip=T0,content=sensor,parttype=4,scene=plane:1.2:20", 4, 160 * 60}};
  for (const Case &c : cases) {
    // An ideal module without signal delay: the raw phase is the light's path.
    const std::string setting = std::string("chip=E1,noise=0,syserr=off,delay=0,") + c.setting;
    ASSERT_EQ(vexil_vcam_attach(setting.c_str()), 1) << c.setting;
    ASSERT_EQ(vexil_dev_open(&dev_), &dev_) << c.setting;
    ASSERT_TRUE(vexil_cap_set_frame_buffer(&dev_, nullptr, 4 * VEXIL_FRAME_BUFFER_UNIT));
    const int n = c.pixels;
    std::vector<uint16_t> raw(4 * static_cast<size_t>(n));
    vexil_frame_info_t info{};
    ASSERT_TRUE(vexil_cap_snapshot(&dev_, raw.data(), static_cast<int>(raw.size() * 2), &info)) << c.setting;
    std::vector<float> distance(n), amplitude(n);
    ASSERT_EQ(vexil_vcam_frame_truth(&dev_, info.frame_idx, distance.data(), amplitude.data(), n), n) << c.setting;

    use_part(c.part);
    Pending p(raw);
    ASSERT_NE(pruSetImage(&p.record), nullptr) << c.setting;
    uint16_t *out = nullptr;
    ASSERT_EQ(calculationDistanceAndAmplitudeSorted(&out), 2 * n) << c.setting;
    // Phase codes are 30000ths of the unambiguous range at 12 MHz.
    const double range = 149896229.0 / 12000.0 / 1000.0;
    int seen = 0;
    for (int i = 0; i < n; ++i) {
      if (amplitude[i] < 20.0f) continue;
      ++seen;
      const double tol = phase_tolerance(amplitude[i]) * range / 30000.0;
      ASSERT_NEAR(out[i] * range / 30000.0, distance[i], tol) << c.setting << " pixel " << i;
      ASSERT_NEAR(out[n + i], amplitude[i], 2.0) << c.setting << " pixel " << i;
    }
    EXPECT_GT(seen, n / 2) << c.setting;
    vexil_dev_close(&dev_);
    vexil_vcam_detach_all();
  }
}

}  // namespace
}  // namespace vx::test
