// Frames of the virtual camera's sensor model, taken through an in-process
// camera, for depth tests that need the model's physics.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"
#include "vexil.h"

namespace vx::test {

// `count` raw frames of `setting`, 4 x `pixels` samples each; empty when the
// camera could not be opened or a frame did not come.
inline std::vector<std::vector<uint16_t>> model_frames(const std::string &setting, int count, int pixels = 320 * 240) {
  std::vector<std::vector<uint16_t>> frames;
  vexil_init("depth-model.log");
  vx_log_enable(VEXIL_LOG_CONSOLE, VEXIL_LOG_OFF, nullptr);
  vexil_dev_t dev{};
  if (vexil_vcam_attach(setting.c_str()) == 1 && vexil_dev_open(&dev) == &dev &&
      vexil_cap_set_frame_buffer(&dev, nullptr, 4 * VEXIL_FRAME_BUFFER_UNIT)) {
    for (int i = 0; i < count; ++i) {
      std::vector<uint16_t> raw(4 * static_cast<size_t>(pixels));
      vexil_frame_info_t info{};
      if (!vexil_cap_snapshot(&dev, raw.data(), static_cast<int>(raw.size() * 2), &info)) break;
      frames.push_back(std::move(raw));
    }
  }
  vexil_dev_close(&dev);
  vexil_vcam_detach_all();
  vexil_uninit();
  if (static_cast<int>(frames.size()) != count) frames.clear();
  return frames;
}

}  // namespace vx::test
