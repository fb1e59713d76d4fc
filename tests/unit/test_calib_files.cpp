// The DRNU calibration files: names, the data folder, loading and saving
// with their refusals, and the package.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "chip/calibration.h"
#include "core/data_path.h"
#include "depth/calib_files.h"
#include "depth_test_support.h"
#include "test_support.h"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

// A fresh depth state bound to a fake chip, in a scratch folder whose
// "data" sub-folder is the data path.
class CalibFilesTest : public DepthTest {
 protected:
  void SetUp() override {
    DepthTest::SetUp();
    vx_log_enable(VEXIL_LOG_CONSOLE, VEXIL_LOG_OFF, nullptr);
    chip.cs.wafer_id = 7;
    chip.cs.chip_id = 42;
    chip.cs.modulation_khz = 20000;
    set_data_path("data/");
  }
  void TearDown() override {
    core::reset_path_prefix();
    DepthTest::TearDown();
  }
  void set_data_path(const char *path) { ASSERT_EQ(vexil_path_cfg(path), 0); }
  static void write(const fs::path &p, const std::string &bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
  }
  ScratchDir dir;
};

TEST_F(CalibFilesTest, NamesOfEachPartTypeSetAndKind) {
  struct Case {
    int part_type, wafer, chip, set;
    bool images;
    const char *name;
  } cases[] = {
      {2, 7, 42, 1, true, "rvk_ex_images_drnu_W007_C042_10.bin"},
      {2, 7, 42, 0, false, "rvk_ex_drnu_param_W007_C042_20.bin"},
      {2, 7, 42, 0, true, "rvk_ex_images_drnu_W007_C042_20.bin"},
      {2, 7, 42, 5, false, "rvk_ex_drnu_param_W007_C042_10.bin"},  // any nonzero set is set 1
      {4, 200, 298, 1, true, "epc635_images_drnu_W200_C298_10.bin"},
      {5, 1, 1234, 0, false, "epc635_drnu_param_W001_C1234_20.bin"},
      {3, 65535, 0, 1, false, "rvk_ex_drnu_param_W65535_C000_10.bin"},
  };
  for (const Case &c : cases) {
    chip.cs.part_type = c.part_type;
    chip.cs.wafer_id = c.wafer;
    chip.cs.chip_id = c.chip;
    char name[VX_CALIB_NAME_SIZE];
    const int r = c.images ? calibrationGetDistanceImagesName(name, c.set) : calibrationGetParamName(name, c.set);
    EXPECT_EQ(r, c.set);
    EXPECT_STREQ(name, c.name);
  }
  EXPECT_EQ(calibrationGetParamName(nullptr, 0), -1);

  depth::CalibSetNames both;
  ASSERT_TRUE(depth::calib_set_names({4, 3, 9}, both));
  EXPECT_STREQ(both.images[0], "epc635_images_drnu_W003_C009_20.bin");
  EXPECT_STREQ(both.params[1], "epc635_drnu_param_W003_C009_10.bin");

  char small[40];
  EXPECT_EQ(depth::package_name(small, 42), 23);
  EXPECT_STREQ(small, "calib_and_param_042.bin");
  EXPECT_EQ(depth::bad_pixels_name(small, {2, 7, 42}), -1);  // does not fit: empty, nothing past the end
  EXPECT_STREQ(small, "");
  char big[64];
  depth::bad_pixels_name(big, {2, 7, 42});
  EXPECT_STREQ(big, "calibration/PT02_W007_C042_bad_pixels.txt");
}

TEST_F(CalibFilesTest, FrequencySuffixAppendsOnlyWhatFits) {
  const struct {
    uint32_t khz;
    const char *name;
  } cases[] = {{36000, "x_20.csv"}, {20000, "x_20.csv"}, {19999, "x_10.csv"}, {10000, "x_10.csv"},
               {9999, "x_5.csv"},   {6000, "x_5.csv"}};
  for (const auto &c : cases) {
    chip.cs.modulation_khz = c.khz;
    char name[VX_CALIB_NAME_SIZE] = "x";
    EXPECT_EQ(configAddEndFileName(name, "csv"), 0);
    EXPECT_STREQ(name, c.name);
  }
  char full[VX_CALIB_NAME_SIZE];
  std::memset(full, 'a', sizeof full);
  full[VX_CALIB_NAME_SIZE - 4] = '\0';  // 252 characters: "_20.csv" does not fit
  EXPECT_EQ(configAddEndFileName(full, "csv"), -1);
  EXPECT_EQ(std::strlen(full), 252u);
  std::memset(full, 'a', sizeof full);  // no terminator within the buffer
  EXPECT_EQ(configAddEndFileName(full, "csv"), -1);
  EXPECT_EQ(configAddEndFileName(nullptr, "csv"), -1);
}

TEST_F(CalibFilesTest, DataFolderJoinAndFileCheck) {
  char path[depth::kCalibPathSize];
  const struct {
    const char *folder, *joined;
  } cases[] = {{".\\", ".\\n.bin"}, {"data/", "data/n.bin"}, {"C:\\cal", "C:\\cal/n.bin"}, {"", "n.bin"}};
  for (const auto &c : cases) {
    depth::join_path(path, c.folder, "n.bin");
    EXPECT_STREQ(path, c.joined);
  }
  char tiny[6];
  EXPECT_EQ(depth::join_path(tiny, "data", "n.bin"), -1);

  EXPECT_EQ(calibrationDataFileCheck(1), -1);
  write("data/rvk_ex_images_drnu_W007_C042_10.bin", "x");
  EXPECT_EQ(calibrationDataFileCheck(1), 0);
  EXPECT_EQ(calibrationDataFileCheck(0), -1);
  // The files of the working directory do not count.
  write("rvk_ex_images_drnu_W007_C042_20.bin", "x");
  EXPECT_EQ(calibrationDataFileCheck(0), -1);
  // A Windows-style data path.
  fs::create_directory("win");
  set_data_path(".\\win\\");
  write("win/rvk_ex_images_drnu_W007_C042_20.bin", "x");
  EXPECT_EQ(calibrationDataFileCheck(0), 0);
  EXPECT_EQ(calibrationDataFileCheck(1), -1);
}

}  // namespace
}  // namespace vx::test
