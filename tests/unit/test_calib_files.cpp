// The DRNU calibration files: names, the data folder, loading and saving
// with their refusals, and the package.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "chip/calculation.h"
#include "chip/calibration.h"
#include "chip_test_support.h"
#include "core/data_path.h"
#include "depth/calib_files.h"
#include "depth_test_support.h"
#include "test_support.h"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

// A parameter file of `size` bytes: 24 with the frequency first, 20
// without it, 16 without the illumination temperature as well.
std::string params(size_t size, uint32_t khz, int32_t offset, int32_t temp, double step, int32_t ib) {
  std::string b;
  const auto put = [&](const void *p, size_t n) { b.append(static_cast<const char *>(p), n); };
  if (size == 24) put(&khz, 4);
  put(&offset, 4);
  put(&temp, 4);
  put(&step, 8);
  if (size >= 20) put(&ib, 4);
  b.resize(size);
  return b;
}
// `n` images of `w` x `h` pixels; pixel j of image l reads 100 l + j % 50.
std::string images(int n, int w, int h) {
  std::string b;
  for (int l = 0; l < n; ++l)
    for (int j = 0; j < w * h; ++j) {
      const uint16_t v = static_cast<uint16_t>(100 * l + j % 50);
      b.push_back(static_cast<char>(v & 0xFF));
      b.push_back(static_cast<char>(v >> 8));
    }
  return b;
}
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
  depth::Calibration &cal() { return state->cal; }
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
  write("win/rvk_ex_drnu_param_W007_C042_20.bin", params(20, 0, 99, 300, 250.0, 280));
  calibrationLoadDRNU_LUT();
  EXPECT_EQ(calibrationGetOffsetDRNU(), 99);
}

TEST_F(CalibFilesTest, ParameterFileForms) {
  const std::string path = "data/rvk_ex_drnu_param_W007_C042_20.bin";
  struct Case {
    std::string bytes;
    uint32_t khz;
    int offset, temp, ib;
    double step;
    bool measured;
  } cases[] = {
      {params(24, 20000, 100, 300, 250.0, 280), 20000, 100, 300, 480, 250.0, true},
      {params(20, 0, 100, 300, 250.0, 280), 0, 100, 300, 480, 250.0, true},
      {params(16, 0, 100, 300, 250.0, 0), 0, 100, 300, 400, 250.0, true},
      // Any other length, or a step that cannot divide: the defaults.
      {params(24, 0, 1, 2, 3.0, 4) + "x", 0, 8364, 361, 341, 298.2, false},
      {std::string(4096, '\x01'), 0, 8364, 361, 341, 298.2, false},
      {params(20, 0, 1, 2, 3.0, 4).substr(0, 19), 0, 8364, 361, 341, 298.2, false},
      {std::string(), 0, 8364, 361, 341, 298.2, false},
      {params(20, 0, 100, 300, 0.0, 280), 0, 8364, 361, 341, 298.2, false},
      {params(20, 0, 100, 300, std::nan(""), 280), 0, 8364, 361, 341, 298.2, false},
      // The +200 never overflows.
      {params(20, 0, 1, 2, 3.0, INT32_MAX - 5), 0, 1, 2, INT32_MAX, 3.0, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.bytes.size());
    write(path, c.bytes);
    EXPECT_EQ(calibrationLoadDRNU_LUT(), 0);
    EXPECT_EQ(cal().params.frequency_khz, c.khz);
    EXPECT_EQ(calibrationGetOffsetDRNU(), c.offset);
    EXPECT_EQ(calibrateGetTempCalib(), c.temp);
    EXPECT_EQ(calibrateGetIbTempCalib(), c.ib);
    EXPECT_EQ(calibrateGetStepCalMM(), c.step);
    EXPECT_EQ(cal().measured, c.measured);
  }
  fs::remove(path);
  EXPECT_EQ(calibrationLoadDRNU_LUT(), 0);
  EXPECT_EQ(calibrationGetOffsetDRNU(), 8364);
  // 885000 / 749 cm (range at 20000 kHz) less the offset: -7182.4, truncated.
  EXPECT_EQ(cal().default_offset_phase, -7182);
  // Mode 2 reads set 1.
  chip.cs.mod_freq_mode = 2;
  write("data/rvk_ex_drnu_param_W007_C042_10.bin", params(20, 0, 77, 300, 250.0, 280));
  calibrationLoadDRNU_LUT();
  EXPECT_EQ(calibrationGetOffsetDRNU(), 77);
}

TEST_F(CalibFilesTest, IlluminationTemperatureSurvivesSaveAndReload) {
  write("data/rvk_ex_drnu_param_W007_C042_20.bin", params(20, 0, 100, 300, 250.0, 280));
  calibrationLoadDRNU_LUT();
  ASSERT_EQ(calibrateGetIbTempCalib(), 480);
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(calibrationSaveDRNU_LUT(), 0);
    calibrationLoadDRNU_LUT();
    EXPECT_EQ(calibrateGetIbTempCalib(), 480);
  }
  const std::string saved = read_file("data/rvk_ex_drnu_param_W007_C042_20.bin");
  ASSERT_EQ(saved.size(), 24u);
  EXPECT_EQ(saved, params(24, 20000, 100, 300, 250.0, 280));  // the current frequency, the file's own value
  EXPECT_EQ(cal().params.frequency_khz, 20000u);
  EXPECT_EQ(read_file("data/rvk_ex_drnu_W007_C042_20.csv"), "20000\n100\n300\n250.0000\n280\n");
  // A new value in use (a calibration measured it) comes back as itself.
  cal().params.ib_temp_calib = 512;
  ASSERT_EQ(calibrationSaveDRNU_LUT(), 0);
  calibrationLoadDRNU_LUT();
  EXPECT_EQ(calibrateGetIbTempCalib(), 512);
  // The defaults too.
  fs::remove("data/rvk_ex_drnu_param_W007_C042_20.bin");
  calibrationLoadDRNU_LUT();
  ASSERT_EQ(calibrationSaveDRNU_LUT(), 0);
  calibrationLoadDRNU_LUT();
  EXPECT_EQ(calibrateGetIbTempCalib(), 341);
  EXPECT_EQ(calibrateGetStepCalMM(), 298.2);
}

TEST_F(CalibFilesTest, ImagesTakeTheirCountFromTheFileAndAFailedLoadChangesNothing) {
  use_part(2);
  const std::string path = "data/rvk_ex_images_drnu_W007_C042_10.bin";
  write(path, images(10, 320, 240));
  ASSERT_EQ(calibrationLoadDistanceImages(1), 0);
  EXPECT_EQ(calibrateGetNumDistances(), 10);
  EXPECT_EQ(cal().image_count[1], 10);
  EXPECT_EQ(cal().bound_min[1][7], 7);
  EXPECT_EQ(cal().bound_max[1][7], 907);
  chip.cs.mod_freq_mode = 2;
  EXPECT_EQ(calibrateGetDistImagePixel(320 * 240 * 3 + 49), 349);

  // Less than one image, an empty file, a missing one: -1 and the loaded
  // curves stay, and so does the number of distances.
  const std::string broken[] = {images(1, 320, 240).substr(1), std::string()};
  for (const std::string &b : broken) {
    write(path, b);
    EXPECT_EQ(calibrationLoadDistanceImages(1), -1);
    EXPECT_EQ(calibrateGetNumDistances(), 10);
    EXPECT_EQ(cal().bound_max[1][7], 907);
  }
  fs::remove(path);
  EXPECT_EQ(calibrationLoadDistanceImages(1), -1);
  EXPECT_EQ(calibrateGetNumDistances(), 10);
  // Whole images only; more than 30 are not taken.
  write(path, images(2, 320, 240) + "abc");
  ASSERT_EQ(calibrationLoadDistanceImages(1), 0);
  EXPECT_EQ(calibrateGetNumDistances(), 2);
  write(path, images(31, 320, 240));
  ASSERT_EQ(calibrationLoadDistanceImages(1), 0);
  EXPECT_EQ(calibrateGetNumDistances(), 30);

  // Part types 4 and 5: 160 x 60 images.
  chip.cs.part_type = 4;
  state->cal.width = 160;
  state->cal.height = 60;
  write("data/epc635_images_drnu_W007_C042_20.bin", images(5, 160, 60));
  ASSERT_EQ(calibrationLoadDistanceImages(0), 0);
  EXPECT_EQ(calibrateGetNumDistances(), 5);
}

TEST_F(CalibFilesTest, SavedImagesLoadBackAndAFailedSaveLeavesTheFile) {
  use_part(2);
  chip.cs.mod_freq_mode = 2;
  const std::string path = "data/rvk_ex_images_drnu_W007_C042_10.bin";
  const std::string original = images(4, 320, 240);
  write(path, original);
  ASSERT_EQ(calibrationLoadDistanceImages(1), 0);
  fs::remove(path);
  ASSERT_EQ(calibrationSaveDistanceImages(), 0);
  EXPECT_EQ(read_file(path), original);
  EXPECT_FALSE(fs::exists(path + ".tmp"));

  // Nothing to save: no file appears (it would pass the file check).
  calibrateSetNumDistances(0);
  fs::remove(path);
  EXPECT_EQ(calibrationSaveDistanceImages(), -1);
  EXPECT_FALSE(fs::exists(path));
  // A target that cannot be replaced keeps what it was, and no temporary
  // file is left.
  calibrateSetNumDistances(4);
  fs::create_directory(path);
  EXPECT_EQ(calibrationSaveDistanceImages(), -1);
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST_F(CalibFilesTest, WritersReportAFolderThatIsGone) {
  use_part(2);
  const std::string img = images(2, 320, 240);
  write("data/rvk_ex_images_drnu_W007_C042_20.bin", img);
  ASSERT_EQ(calibrationLoadDistanceImages(0), 0);
  fs::remove_all("data");
  EXPECT_EQ(calibrationSaveDRNU_LUT(), -1);
  EXPECT_EQ(calibrationSaveDistanceImages(), -1);
  EXPECT_EQ(calibrationSaveTemperatureDRNU(), -1);
  EXPECT_EQ(depth::_construct_calib_param_pk(*state, 0), -1);
  EXPECT_FALSE(fs::exists("data"));
}

TEST_F(CalibFilesTest, StepTemperatures) {
  calibrateSetNumDistances(3);
  cal().params.temp_calib = 123;
  EXPECT_EQ(calibrationLoadTemperatureDRNU(), nullptr);  // missing: nothing changes
  EXPECT_EQ(calibrateGetTempCalib(), 123);

  const std::string path = "data/rvk_ex_temperature_drnu_W007_C042_20.csv";
  write(path, "300\n 0x12d\n303 trailing\n999\n");  // "%i": 0x12d is 301
  const int16_t *t = calibrationLoadTemperatureDRNU();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t[0], 300);
  EXPECT_EQ(t[1], 301);
  EXPECT_EQ(t[2], 303);
  EXPECT_EQ(t[3], 0);  // only the number of distances is read
  EXPECT_EQ(calibrateGetTempCalib(), 301);

  // Fewer values than steps, or a value outside 16 bits: not taken.
  for (const char *text : {"310\n320\n", "310\n70000\n330\n", "310\n\n330\n"}) {
    write(path, text);
    EXPECT_EQ(calibrationLoadTemperatureDRNU(), nullptr) << text;
    EXPECT_EQ(calibrateGetTempCalib(), 301);
    EXPECT_EQ(cal().step_temp[0], 300);
  }
  // A longer file than the table holds stops at its end.
  calibrateSetNumDistances(30);
  std::string many;
  for (int i = 0; i < 40; ++i) many += std::to_string(-i) + "\n";
  write(path, many);
  ASSERT_NE(calibrationLoadTemperatureDRNU(), nullptr);
  EXPECT_EQ(cal().step_temp[29], -29);
  EXPECT_EQ(calibrateGetTempCalib(), -14);  // -435 / 30, toward zero

  calibrateSetNumDistances(2);
  cal().step_ib_temp[0] = 280;
  cal().step_ib_temp[1] = -5;
  ASSERT_EQ(calibrationSaveTemperatureDRNU(), 0);
  EXPECT_EQ(read_file(path), "0\n-1\n");
  EXPECT_EQ(read_file("data/rvk_ex_ibtemperature_drnu_W007_C042_20.csv"), "280\n-5\n");
}

TEST_F(CalibFilesTest, BadPixels) {
  chip.cs.part_type = 2;
  fs::create_directory("data/calibration");
  const std::string path = "data/calibration/PT02_W007_C042_bad_pixels.txt";
  int16_t out[8];
  EXPECT_EQ(calibrationGetBadPixels(out, 8), -1);  // missing

  write(path, "10 20\n\n 327\t251 \r\n");
  std::fill(std::begin(out), std::end(out), int16_t{-7});
  ASSERT_EQ(calibrationGetBadPixels(out, 8), 4);
  EXPECT_EQ(out[0], 10);
  EXPECT_EQ(out[1], 20);
  EXPECT_EQ(out[2], 327);
  EXPECT_EQ(out[3], 251);
  EXPECT_EQ(out[4], -7);
  // Full: the pixels that fit, nothing past the capacity.
  EXPECT_EQ(calibrationGetBadPixels(out, 3), 2);
  EXPECT_EQ(calibrationGetBadPixels(out, 0), 0);
  EXPECT_EQ(calibrationGetBadPixels(nullptr, 4), -1);
  EXPECT_EQ(calibrationGetBadPixels(out, -1), -1);
  // A line that is not one pixel.
  for (const char *text : {"10 20 30\n", "10\n20\n", "10 x\n", "10 40000\n"}) {
    write(path, text);
    EXPECT_EQ(calibrationGetBadPixels(out, 8), -1) << text;
  }
}

TEST_F(CalibFilesTest, PackageIsParametersThenImages) {
  use_part(2);
  const std::string param = params(24, 12000, 100, 300, 250.0, 280);
  const std::string img = images(3, 320, 240);
  write("data/rvk_ex_drnu_param_W007_C042_20.bin", param);
  write("data/rvk_ex_images_drnu_W007_C042_20.bin", img);
  const std::string package = "data/calib_and_param_042.bin";
  ASSERT_EQ(depth::_construct_calib_param_pk(*state, 0), 0);
  const std::string p = read_file(package);
  EXPECT_EQ(p, param + img);
  EXPECT_EQ(p.size() % 256, 24u);  // the reader's length rule
  // What the reader could not split is not packed.
  fs::remove(package);
  write("data/rvk_ex_drnu_param_W007_C042_20.bin", params(16, 0, 1, 2, 3.0, 0));
  EXPECT_EQ(depth::_construct_calib_param_pk(*state, 0), -1);
  write("data/rvk_ex_drnu_param_W007_C042_20.bin", param);
  write("data/rvk_ex_images_drnu_W007_C042_20.bin", img.substr(2));
  EXPECT_EQ(depth::_construct_calib_param_pk(*state, 0), -1);
  EXPECT_EQ(depth::_construct_calib_param_pk(*state, 1), -1);  // set 1 has no files
  EXPECT_FALSE(fs::exists(package));
}

// The start-up on a virtual camera: parameters and images of the set the
// camera runs with, and DRNU mode 2 only with images that loaded.
class CalibStartUpTest : public ChipTest {
 protected:
  static void write(const std::string &p, const std::string &bytes) { std::ofstream(p, std::ios::binary) << bytes; }
};

TEST_F(CalibStartUpTest, LoadsTheParametersAndImagesOfItsSet) {
  bound("chip=E1,wafer=7,chipid=21,calib=none");
  EXPECT_EQ(calculationGetEnableDRNU(), 0);  // no files yet
  EXPECT_EQ(calibrationGetOffsetDRNU(), 8364);
  write("rvk_ex_drnu_param_W007_C021_10.bin", params(20, 0, 100, 300, 250.0, 280));
  const std::string img = images(4, 320, 240);
  write("rvk_ex_images_drnu_W007_C021_10.bin", img);
  ASSERT_EQ(configInit(0x20), 0);
  EXPECT_EQ(calibrationGetOffsetDRNU(), 100);
  EXPECT_EQ(calibrateGetIbTempCalib(), 480);
  EXPECT_EQ(calibrateGetNumDistances(), 4);
  EXPECT_EQ(calculationGetEnableDRNU(), 2);
  EXPECT_EQ(calculationGetEnableTemperature(), 1);
  EXPECT_EQ(configIsEnabledDRNUCorrection(), 1);

  // Images that do not load switch mode 2 off; the number of distances stays.
  write("rvk_ex_images_drnu_W007_C021_10.bin", img.substr(0, 1000));
  ASSERT_EQ(configInit(0x20), 0);
  EXPECT_EQ(calculationGetEnableDRNU(), 0);
  EXPECT_EQ(configIsEnabledDRNUCorrection(), 0);
  EXPECT_EQ(calibrateGetNumDistances(), 30);  // the start-up's own value

  // External modulation: set 0, for the parameters as for the images.
  epcSetExtModEnable(1);
  write("rvk_ex_drnu_param_W007_C021_20.bin", params(20, 0, 55, 300, 250.0, 280));
  write("rvk_ex_images_drnu_W007_C021_20.bin", images(3, 320, 240));
  ASSERT_EQ(configInit(0x20), 0);
  EXPECT_EQ(calibrationGetOffsetDRNU(), 55);
  EXPECT_EQ(calibrateGetNumDistances(), 3);
  EXPECT_EQ(calculationGetEnableDRNU(), 2);
}

}  // namespace
}  // namespace vx::test
