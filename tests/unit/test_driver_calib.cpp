// The EPC driver's calibration fetch, on virtual cameras whose flash holds
// the factory package or a broken or hostile one, and its lens parameters.
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "chip/calibration.h"
#include "chip_test_support.h"
#include "driver/calib_package.h"
#include "driver/epc_calib.h"
#include "platform/zip_extract.h"
#include "vcam/factory_calibration.h"
#include "vcam/tof_model.h"
#include "vcam/zip_writer.h"

namespace {

namespace fs = std::filesystem;
using vx::driver::epc::CalibNames;
using Bytes = std::vector<uint8_t>;

// One image of the larger sensor: 320 x 240 pixels at two bytes each, 153600 bytes. That is
// exactly 600 * 256, which the remainder checks below rely on.
constexpr std::size_t kImage = 320 * 240 * 2;

Bytes bytes_of(const fs::path &p) {
  const std::string s = vx::test::read_file(p);
  return Bytes(s.begin(), s.end());
}

void write_bytes(const fs::path &p, const Bytes &b) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // file can be read back right after.
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A package as the camera stores it: the 17-byte header and the archive.
Bytes package_of(const Bytes &archive) {
  Bytes p(17 + archive.size(), 0);
  p[0] = 1;
  p[2] = 1;
  // The archive length goes into bytes 11 to 14, low byte first: an archive of 0x1234 bytes gives
  // p[11] = 0x34, p[12] = 0x12 and two zeros.
  for (int i = 0; i < 4; ++i) p[11 + i] = static_cast<uint8_t>(archive.size() >> (8 * i));
  std::copy(archive.begin(), archive.end(), p.begin() + 17);
  return p;
}

// Entries keep the order given, and names are passed on unchecked, so a test can build archives
// with bad paths. finish() consumes the writer, hence the move.
Bytes zip_of(const std::vector<std::pair<std::string, Bytes>> &entries) {
  vexil::vcam::ZipWriter z;
  for (const auto &[name, data] : entries) z.add(name, data);
  return std::move(z).finish();
}

// A packed file of `param` parameter bytes and `images` images, each byte
// telling where it sits.
Bytes packed(std::size_t param, std::size_t images, uint8_t seed = 0) {
  Bytes b(param + images * kImage);
  // Since 7 is odd, the pattern repeats only after 256 bytes, so a split that is off by a few
  // bytes shows up in a comparison. Different seeds tell two packed files of the same layout
  // apart.
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7 + seed);
  return b;
}

// Every path below `root` (recursively), except those below `skip`.
std::set<std::string> tree(const fs::path &root, const fs::path &skip) {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // The comparison is on the path as spelled, so `skip` must be built from the same prefix as
    // `root`. The skipped folder itself is left out of the set too, not just its contents.
    if (it->path() == skip) {
      it.disable_recursion_pending();
      continue;
    }
    out.insert(it->path().string());
  }
  return out;
}

// Fixture for the fetch tests. attach() has to run before load(), fetch() or uploads(), because it
// sets the device, the chip layer and the count that uploads() subtracts.
class CalibLoadTest : public vx::test::ChipTest {
 protected:
  void SetUp() override {
    ChipTest::SetUp();
    // Windows-style, as applications often give it.
    ASSERT_EQ(vexil_path_cfg("data\\"), 0);
  }

  // Opens the first camera of `setting` and binds its chip layer.
  // The open fetched the camera's package already; each case starts from
  // an empty data folder.
  void attach(const std::string &setting) {
    dev_ = &bound(setting);
    chip_ = vx::chip::find(dev_);
    // A failed ASSERT here returns from attach() alone; the calling test goes on.
    ASSERT_NE(chip_, nullptr);
    for (const auto &e : fs::directory_iterator(data())) fs::remove_all(e.path());
    // Taken after the open, so the upload made by the open itself is not counted against the test.
    uploads_at_open_ = all_uploads();
  }
  // The result also fills names_, which the tests read afterwards to find the files of each set.
  int load() { return vx::driver::epc::calib_load(dev_, *chip_, names_); }
  // Forced by default, so files left by an earlier load do not make the fetch return early with
  // VEXIL_CALIB_PRESENT.
  int fetch(bool force = true) { return vexil_calib_fetch(dev_, force ? 1 : 0, nullptr, nullptr); }

  fs::path data() const { return dir_.path() / "data"; }
  // The DRNU files of set 1 (no external modulation) of chip 298, wafer 200.
  fs::path dist_file() const { return data() / "rvk_ex_images_drnu_W200_C298_10.bin"; }
  fs::path param_file() const { return data() / "rvk_ex_drnu_param_W200_C298_10.bin"; }

  // Rebuilds the expected packed file from the attached camera's own options, without going
  // through the download. A setting such as version=2.0.1 therefore changes the expectation along
  // with the camera.
  Bytes factory_packed() const {
    const auto &o = camera(0).options();
    const vexil::vcam::TofModel tof(o);
    return vexil::vcam::packed_calibration_file(vexil::vcam::measure_factory_calibration(o, tof));
  }

  // Device-mode values (parameter 0) the host wrote, in order.
  static std::vector<uint8_t> mode_writes() {
    // A write request carries records of 20 bytes: the parameter number in byte 0, the value
    // looked at here in byte 2. With 40 bytes whose records start with 0 and 8, just the first one
    // adds a value. A tail shorter than a record is ignored.
    std::vector<uint8_t> v;
    for (const auto &r : camera(0).requests())
      if (r.setup.request == 0xC0 && r.setup.value == 3)
        for (std::size_t i = 0; i + 20 <= r.data.size(); i += 20)
          if (r.data[i] == 0) v.push_back(r.data[i + 2]);
    return v;
  }
  // One write of mode 9 counts as one upload. This covers the camera's whole request list,
  // including what the open sent.
  static long all_uploads() {
    const auto w = mode_writes();
    return std::count(w.begin(), w.end(), 9);
  }
  // Uploads since the open.
  long uploads() const { return all_uploads() - uploads_at_open_; }

  std::string log() const { return vx::test::read_file(dir_.path() / "chip.log"); }

  // Points at the device that bound() returned; the fixture does not own it. Loops that attach
  // again close it first.
  vexil_dev_t *dev_ = nullptr;
  vx::chip::Chip *chip_ = nullptr;
  // Index 0 is the set whose names end in _20, index 1 the one ending in _10. A camera without
  // external modulation fills set 1, one with it fills set 0.
  CalibNames names_{};
  long uploads_at_open_ = 0;
};

// Follows the good path from download to split files, then checks that files already present
// suppress a further upload unless the fetch is forced.
TEST_F(CalibLoadTest, FactoryPackageBecomesTheDrnuFilesAndIsFetchedOnce) {
  attach("chip=E1");
  ASSERT_EQ(load(), 0);
  EXPECT_STREQ(names_.dist[0], "rvk_ex_images_drnu_W200_C298_20.bin");
  EXPECT_STREQ(names_.param[0], "rvk_ex_drnu_param_W200_C298_20.bin");
  EXPECT_STREQ(names_.dist[1], "rvk_ex_images_drnu_W200_C298_10.bin");
  EXPECT_STREQ(names_.param[1], "rvk_ex_drnu_param_W200_C298_10.bin");

  const Bytes pk = factory_packed();
  // An image is a multiple of 256 bytes, so the remainder is the parameter block whatever the
  // number of images. Here it is 24, the offset at which the two files are cut.
  ASSERT_EQ(pk.size() % 256, 24u);
  EXPECT_EQ(bytes_of(param_file()), Bytes(pk.begin(), pk.begin() + 24));
  EXPECT_EQ(bytes_of(dist_file()), Bytes(pk.begin() + 24, pk.end()));
  // The lens file stays; the temporary files and the packed file are gone.
  EXPECT_TRUE(fs::exists(data() / "lens_param.txt"));
  for (const char *gone : {"calibration.bin", "tmp.zip", "calib_and_param_298.bin"})
    EXPECT_FALSE(fs::exists(data() / gone)) << gone;
  EXPECT_EQ(uploads(), 1);
  // The download switches the mode, so the camera must be back in mode 0 after a success as well.
  EXPECT_EQ(camera(0).parameter(0).bytes[0], 0);
  EXPECT_NE(log().find("[_calib_pk_parse] unzip data\\tmp.zip OK\n"), std::string::npos);
  // The start-up ran again and took the images up.
  EXPECT_EQ(calibrateGetNumDistances(), 30);

  // Present now: neither a second load nor a fetch without force asks the camera.
  ASSERT_EQ(load(), 0);
  EXPECT_EQ(fetch(false), VEXIL_CALIB_PRESENT);
  EXPECT_EQ(uploads(), 1);
  // Forced, it fetches again and writes the same files.
  EXPECT_EQ(fetch(true), VEXIL_CALIB_FETCHED);
  EXPECT_EQ(uploads(), 2);
  EXPECT_EQ(bytes_of(dist_file()), Bytes(pk.begin() + 24, pk.end()));
}

TEST_F(CalibLoadTest, ExternalModulationCameraFillsSetZero) {
  // Set before attach(), so that the open and the load both run with external modulation.
  epcSetExtModEnable(1);
  attach("chip=E1,version=2.0.1");
  ASSERT_EQ(load(), 0);
  const Bytes pk = factory_packed();
  EXPECT_EQ(bytes_of(data() / names_.dist[0]), Bytes(pk.begin() + 24, pk.end()));
  // This camera's package has 20 images, 24 + 20 * 153600 = 3072024 bytes in all, against the 30
  // of the camera without external modulation.
  EXPECT_EQ((pk.size() - 24) / kImage, 20u);
  EXPECT_FALSE(fs::exists(data() / names_.dist[1]));
}

// Every failure of the exchange: what load and fetch report, and that the
// camera is back in mode 0 whenever it was switched.
TEST_F(CalibLoadTest, RefusedAndFailedDownloadsRestoreTheModeAndWriteNoDrnuFiles) {
  struct Case {
    const char *name;
    const char *setting;
    // load gives -1 where the camera announces no usable package. Once a download has been tried
    // it gives 0 although no files were written, while fetch names the step that failed.
    int load, fetch;
    // Parameter 8 as the camera reports it, set after the package was built.
    std::function<void(std::vector<uint8_t> &)> info;
    const char *line;
  };
  // The edits change the announced size, bytes 7 to 10 with the low byte first: 01 80 BB 00 is
  // 0x00BB8001 = 12288001, one above 12288000. Adding 1 to byte 7 announces one byte more than the
  // camera delivers. For "no frame", byte 0 and a size are set on a camera that has no package, so
  // the download starts and nothing arrives.
  const Case cases[] = {
      {"invalid", "chip=E1,calib=invalid", -1, VEXIL_CALIB_ERR_NONE, nullptr,
       "[_load_calib_data] Calib data not valid: fsize:"},
      {"none", "chip=E1,calib=none", -1, VEXIL_CALIB_ERR_NONE, nullptr, "Calib data not valid"},
      {"size 0", "chip=E1", -1, VEXIL_CALIB_ERR_NONE, [](auto &v) { std::memset(&v[7], 0, 4); },
       "package size 0 out of range"},
      {"size above the frame buffer", "chip=E1", -1, VEXIL_CALIB_ERR_NONE,
       [](auto &v) { v[7] = 0x01, v[8] = 0x80, v[9] = 0xBB, v[10] = 0x00; }, "package size 12288001 out of range"},
      {"frame shorter than announced", "chip=E1", 0, VEXIL_CALIB_ERR_DOWNLOAD,
       [](auto &v) { v[7] = static_cast<uint8_t>(v[7] + 1); }, "not the calibration package: format 171"},
      {"no frame", "chip=E1,calib=none", 0, VEXIL_CALIB_ERR_DOWNLOAD,
       [](auto &v) { v[0] = 1, v[7] = 0, v[8] = 0x10; }, "capturing is stopped due to some error!"},
      {"nodata", "chip=E1,calib=nodata", 0, VEXIL_CALIB_ERR_UNPACK, nullptr, "[_calib_pk_parse] Data not valid\n"},
      {"nozip", "chip=E1,calib=nozip", 0, VEXIL_CALIB_ERR_UNPACK, nullptr, "[_calib_pk_parse] No zip used\n"},
      {"truncated", "chip=E1,calib=truncated", 0, VEXIL_CALIB_ERR_UNPACK, nullptr,
       "does not fit the package of"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    vexil_vcam_detach_all();
    attach(c.setting);
    if (c.info) {
      std::vector<uint8_t> v = param(8);
      // The edits index up to byte 10, so the copy needs a fixed length first.
      v.resize(17);
      c.info(v);
      set_param(8, v);
    }
    EXPECT_EQ(load(), c.load);
    // Both calls run on the same failing camera; the checks below hold after the second attempt as
    // well as the first.
    EXPECT_EQ(fetch(), c.fetch);
    EXPECT_NE(log().find(c.line), std::string::npos) << log().substr(log().size() > 3000 ? log().size() - 3000 : 0);
    const auto w = mode_writes();
    // back() on an empty vector is undefined, so an empty list has to end the test here.
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(w.back(), 0);
    EXPECT_EQ(camera(0).parameter(0).bytes[0], 0);
    EXPECT_FALSE(fs::exists(dist_file()));
    EXPECT_FALSE(fs::exists(param_file()));
    for (const char *gone : {"calibration.bin", "tmp.zip"}) EXPECT_FALSE(fs::exists(data() / gone)) << gone;
    // Closed before the next round detaches the camera it belongs to.
    vexil_dev_close(dev_);
  }
}

TEST_F(CalibLoadTest, HostilePackagesWriteNothingOutsideTheDataFolder) {
  const std::string abs = (dir_.path() / "abs.txt").string();
  const char *const kinds[] = {"escape:../up.txt",  "escape:..\\up.txt", "escape:a/../../up.txt",
                               "escape:C:\\up.txt", "link:calib_link:..",  "link:sub/l:/tmp",
                               "huge:100",          "many:65"};
  std::vector<std::string> settings(std::begin(kinds), std::end(kinds));
  // This one is added at run time because the absolute path depends on the scratch folder. Its
  // target lies inside that folder, so the tree comparison sees it too.
  settings.push_back("escape:" + abs);
  for (const std::string &k : settings) {
    SCOPED_TRACE(k);
    // Taken before the attach, so a file written by the fetch during the open would show up as
    // well. Paths alone are compared, so a growing log file does not matter.
    const auto before = tree(dir_.path(), data());
    vexil_vcam_detach_all();
    attach("chip=E1,calib=" + k);
    EXPECT_EQ(fetch(), VEXIL_CALIB_ERR_UNPACK);
    EXPECT_EQ(tree(dir_.path(), data()), before);
    EXPECT_FALSE(fs::exists(abs));
    // Refused whole: nothing of the archive was extracted.
    EXPECT_FALSE(fs::exists(data() / "calib_and_param_298.bin"));
    EXPECT_FALSE(fs::exists(data() / "lens_param.txt"));
    EXPECT_FALSE(fs::exists(dist_file()));
    EXPECT_NE(log().find("zip failed"), std::string::npos);
    vexil_dev_close(dev_);
  }
  // Sixty-four entries are still taken.
  vexil_vcam_detach_all();
  // The 62 extra entries and the package's own two files make 64, the largest count accepted.
  attach("chip=E1,calib=many:62");
  EXPECT_EQ(fetch(), VEXIL_CALIB_FETCHED);
}

// A folder of the data folder that is a link leading out is not followed.
TEST_F(CalibLoadTest, ExtractionDoesNotFollowALinkInTheDataFolder) {
  attach("chip=E1");
  fs::create_directory(dir_.path() / "outside");
  // The link is made after attach(), which empties the data folder and would remove it.
  fs::create_directory_symlink(dir_.path() / "outside", data() / "sub");
  // The second entry is a good packed file, 24 parameter bytes and one image, so the refusal is
  // down to the link and not to the content.
  camera(0).set_calibration_package(
      package_of(zip_of({{"sub/x.txt", Bytes{1}}, {"calib_and_param_298.bin", packed(24, 1)}})));
  EXPECT_EQ(fetch(), VEXIL_CALIB_ERR_UNPACK);
  EXPECT_TRUE(fs::is_empty(dir_.path() / "outside"));
}

// Packed files that do not split leave no DRNU files, so the next open
// fetches again instead of taking empty files for a calibration.
TEST_F(CalibLoadTest, PackedFileIsCheckedBeforeAnythingIsWritten) {
  struct Case {
    std::size_t param, images;
    bool splits;
  };
  // Accepted are 16, 20 or 24 parameter bytes with 1 to 30 images as tried here. No parameters, 12
  // of them, no image, or 31 images are refused.
  const Case cases[] = {{24, 3, true}, {20, 1, true}, {16, 30, true}, {0, 2, false},
                        {24, 0, false}, {12, 2, false}, {24, 31, false}};
  attach("chip=E1");
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.param << " + " << c.images << " images");
    // Files from the previous round would otherwise make the existence checks pass or fail for the
    // wrong reason.
    fs::remove(dist_file());
    fs::remove(param_file());
    const Bytes pk = packed(c.param, c.images);
    camera(0).set_calibration_package(package_of(zip_of({{"calib_and_param_298.bin", pk}})));
    EXPECT_EQ(fetch(), c.splits ? VEXIL_CALIB_FETCHED : VEXIL_CALIB_ERR_UNPACK);
    EXPECT_EQ(fs::exists(dist_file()), c.splits);
    EXPECT_EQ(fs::exists(param_file()), c.splits);
    if (c.splits) {
      EXPECT_EQ(bytes_of(param_file()), Bytes(pk.begin(), pk.begin() + static_cast<long>(c.param)));
      EXPECT_EQ(fs::file_size(dist_file()), c.images * kImage);
    }
    // No temporary file is left behind either way.
    for (const auto &e : fs::directory_iterator(data()))
      EXPECT_EQ(e.path().extension(), ".bin") << e.path();
  }
  // The small sensor's images are 160 x 60.
  vexil_vcam_detach_all();
  attach("chip=E2,parttype=4");
  // 160 * 60 * 2 = 19200 bytes per image, which is 75 * 256, so the remainder again is the 24
  // parameter bytes: 24 + 57600 = 57624.
  camera(0).set_calibration_package(package_of(zip_of({{"calib_and_param_298.bin", Bytes(24 + 3 * 19200, 5)}})));
  EXPECT_EQ(fetch(), VEXIL_CALIB_FETCHED);
  EXPECT_EQ(fs::file_size(data() / "epc635_images_drnu_W200_C298_10.bin"), 3u * 19200);
}

TEST_F(CalibLoadTest, PackedFileOfThisChipWinsOverAStaleOne) {
  attach("chip=E1");
  // 001 sorts before 298, so taking the first match by name would pick the stale file. Seed and
  // image count both differ from the right one, so the result shows which was split.
  const Bytes stale = packed(24, 1, 0x55);
  write_bytes(data() / "calib_and_param_001.bin", stale);
  const Bytes mine = packed(24, 2, 0x11);
  camera(0).set_calibration_package(package_of(zip_of({{"calib_and_param_298.bin", mine}})));
  ASSERT_EQ(fetch(), VEXIL_CALIB_FETCHED);
  EXPECT_EQ(bytes_of(dist_file()), Bytes(mine.begin() + 24, mine.end()));
  EXPECT_TRUE(fs::exists(data() / "calib_and_param_001.bin"));

  // Without a file of this chip the other one is taken.
  fs::remove(data() / "calib_and_param_001.bin");
  // 20 parameter bytes instead of 24: the comparison below also fails if the longer file of the
  // previous fetch were not replaced.
  const Bytes other = packed(20, 1, 0x22);
  camera(0).set_calibration_package(package_of(zip_of({{"calib_and_param_005.bin", other}})));
  ASSERT_EQ(fetch(), VEXIL_CALIB_FETCHED);
  EXPECT_EQ(bytes_of(param_file()), Bytes(other.begin(), other.begin() + 20));

  // None at all: the archive's other files stay, nothing else is written.
  fs::remove(param_file());
  // Both outputs are cleared so that the check at the end speaks for this fetch alone.
  fs::remove(dist_file());
  camera(0).set_calibration_package(package_of(zip_of({{"lens_param.txt", Bytes{'1', '\n'}}})));
  EXPECT_EQ(fetch(), VEXIL_CALIB_ERR_UNPACK);
  // The escapes stand for two backslashes in the log line; the data path was configured with one
  // at its end.
  EXPECT_NE(log().find("[_parase_file] cann't find file in data\\\\calib_and_param*.bin\n"), std::string::npos);
  EXPECT_TRUE(fs::exists(data() / "lens_param.txt"));
  EXPECT_FALSE(fs::exists(dist_file()));
}

TEST_F(CalibLoadTest, FetchReportsProgressAndRefusesWithoutAChip) {
  attach("chip=E1");
  struct Seen {
    std::map<int, std::pair<uint32_t, uint32_t>> last;
    int calls = 0;
  } seen;
  // Without captures the lambda converts to a plain function pointer, so its state has to travel
  // through ctx.
  const auto cb = [](int stage, uint32_t done, uint32_t total, void *ctx) {
    auto *s = static_cast<Seen *>(ctx);
    s->last[stage] = {done, total};
    ++s->calls;
  };
  ASSERT_EQ(vexil_calib_fetch(dev_, 1, cb, &seen), VEXIL_CALIB_FETCHED);
  const uint32_t size = static_cast<uint32_t>(camera(0).parameter(8).u32_at(7));
  EXPECT_EQ(seen.last[VEXIL_CALIB_STAGE_DOWNLOAD], std::make_pair(size, size));
  // Two files were unpacked, the packed file and the lens file. This stage reports its total as 0.
  EXPECT_EQ(seen.last[VEXIL_CALIB_STAGE_UNPACK], std::make_pair(2u, 0u));
  // The split stage counts image bytes, 30 * 153600 = 4608000; the 24 parameter bytes are not part
  // of it.
  const uint32_t images = 30 * kImage;
  EXPECT_EQ(seen.last[VEXIL_CALIB_STAGE_SPLIT], std::make_pair(images, images));

  EXPECT_EQ(vexil_calib_fetch(nullptr, 1, nullptr, nullptr), VEXIL_CALIB_ERR_ARG);
  // The second camera sits on its own bus beside the first. Its T0 code has no chip layer to fetch
  // with, so a valid device is still an argument error.
  vexil_dev_t &plain = open("chip=T0,bus=2");
  EXPECT_EQ(vexil_calib_fetch(&plain, 1, nullptr, nullptr), VEXIL_CALIB_ERR_ARG);
}

// ---- the extraction itself

class ZipExtractTest : public ::testing::Test {
 protected:
  fs::path archive(const Bytes &zip) {
    write_bytes(dir_.path() / "a.zip", zip);
    // Made anew on each call, since tests remove the folder between archives and fs::is_empty
    // throws when it is missing.
    fs::create_directories(dir_.path() / "out");
    return dir_.path() / "a.zip";
  }
  fs::path out() const { return dir_.path() / "out"; }
  vx::test::ScratchDir dir_;
};

TEST_F(ZipExtractTest, CreatesSubFoldersAndReportsEachFile) {
  // A backslash in an entry name counts as a separator and a leading "./" is dropped, so
  // "sub\deep/x.bin" lands in sub/deep and "./y" directly in the output folder.
  const fs::path a = archive(zip_of({{"top.txt", Bytes{1}}, {"sub\\deep/x.bin", Bytes{2, 3}}, {"./y", Bytes{4}}}));
  std::vector<std::string> seen;
  const auto cb = [](const char *path, void *arg) {
    static_cast<std::vector<std::string> *>(arg)->push_back(path);
    return 0;
  };
  ASSERT_EQ(vx::platform::zip_extract(a.c_str(), out().c_str(), cb, &seen), 0);
  EXPECT_EQ(bytes_of(out() / "sub" / "deep" / "x.bin"), (Bytes{2, 3}));
  EXPECT_EQ(bytes_of(out() / "y"), (Bytes{4}));
  const std::string o = out().string();
  EXPECT_EQ(seen, (std::vector<std::string>{o + "/top.txt", o + "/sub/deep/x.bin", o + "/y"}));

  // A negative answer stops at once and is the result.
  fs::remove_all(out());
  seen.clear();
  const fs::path b = archive(zip_of({{"one", Bytes{1}}, {"two", Bytes{2}}}));
  const auto stop = [](const char *path, void *arg) {
    static_cast<std::vector<std::string> *>(arg)->push_back(path);
    return -5;
  };
  EXPECT_EQ(vx::platform::zip_extract(b.c_str(), out().c_str(), stop, &seen), -5);
  // The callback ran for "one" and its -5 ended the extraction, so "two" was neither reported nor
  // written.
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_FALSE(fs::exists(out() / "two"));
}

TEST_F(ZipExtractTest, RefusesArchivesBeforeWritingAnything) {
  std::vector<std::pair<std::string, Bytes>> many;
  // 65 distinct names, f00 to f64, one entry above the limit.
  for (int i = 0; i < 65; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%02d", i);
    many.emplace_back(name, Bytes{1});
  }
  vexil::vcam::ZipWriter big;
  big.add("ok.txt", Bytes{1});
  // 64 MiB plus one byte of zeros, 67108865 bytes unpacked, which is over the limit even without
  // ok.txt.
  big.add_zeros("z", (64u << 20) + 1);
  vexil::vcam::ZipWriter link;
  link.add("ok.txt", Bytes{1});
  link.add_link("l", "/etc");
  // Most bad archives begin with a harmless ok.txt. An extractor that checked entries while
  // writing would leave that file behind, and the empty-folder check below would catch it.
  const std::pair<const char *, Bytes> cases[] = {
      {"65 entries", zip_of(many)},
      {"more than 64 MiB", std::move(big).finish()},
      {"a link", std::move(link).finish()},
      {"absolute", zip_of({{"ok.txt", Bytes{1}}, {"/abs", Bytes{1}}})},
      {"backslash absolute", zip_of({{"ok.txt", Bytes{1}}, {"\\abs", Bytes{1}}})},
      {"drive letter", zip_of({{"ok.txt", Bytes{1}}, {"c:x", Bytes{1}}})},
      {"dot-dot", zip_of({{"ok.txt", Bytes{1}}, {"a/../../x", Bytes{1}}})},
      {"not a zip", Bytes(100, 7)},
  };
  for (const auto &[name, zip] : cases) {
    SCOPED_TRACE(name);
    fs::remove_all(out());
    const fs::path a = archive(zip);
    EXPECT_EQ(vx::platform::zip_extract(a.c_str(), out().c_str(), nullptr, nullptr), -1);
    EXPECT_TRUE(fs::is_empty(out()));
  }
}

// ---- lens parameters

class LensFileTest : public ::testing::Test {
 protected:
  bool read(const std::string &text, vx_lens_param_t &lens) {
    // The temporary stream closes at the end of this statement, before the reader opens the file.
    std::ofstream(dir_.path() / "lens_param.txt") << text;
    return vx::driver::epc::read_lens_file((dir_.path() / "lens_param.txt").c_str(), lens);
  }
  vx::test::ScratchDir dir_;
};

// A macro, because adjacent string literals join at compile time, which a constant could not do.
// The nine lines are cx, cy, fx, fy and the five distortion coefficients; width and height follow.
#define LENS_NINE "1.5 cx\n2.5\n3.25 fx\n4\n-0.1\n0.2\n0.003\n-0.004\n1e-3\n"
const std::string kEleven = LENS_NINE "640 w\n480 h\n";

TEST_F(LensFileTest, ReadsElevenValuesInTheCLocale) {
  struct Case {
    const char *name;
    const char *text;
    bool ok;
    double cx;
    int32_t w, h;
  };
  // A false result does not undo what was read: with twelve values all eleven fields are set and
  // the answer is still false. A blank or unreadable line keeps the old value but uses up its
  // place, so later lines still reach their own fields. Sizes follow C number prefixes: 0x280 = 2
  // * 256 + 128 = 640, and octal 0740 = 7 * 64 + 4 * 8 = 480.
  const Case cases[] = {
      {"eleven lines", LENS_NINE "640 w\n480 h\n", true, 1.5, 640, 480},
      {"trailing blank line", LENS_NINE "640 w\n480 h\n\n", true, 1.5, 640, 480},
      {"no final line end", LENS_NINE "640 w\n480 h", true, 1.5, 640, 480},
      {"ten lines: height kept", LENS_NINE "640 w\n", false, 1.5, 640, -7},
      {"twelve values", LENS_NINE "640 w\n480 h\n9\n", false, 1.5, 640, 480},
      {"zero width kept", LENS_NINE "0 w\n480 h\n", false, 1.5, -7, 480},
      {"hexadecimal and octal sizes", LENS_NINE "0x280\n0740\n", true, 1.5, 640, 480},
      {"blank line keeps its value", "\n2.5\n3.25 fx\n4\n-0.1\n0.2\n0.003\n-0.004\n1e-3\n640\n480\n", false, -7,
       640, 480},
      {"not a number keeps its value", "x1\n2.5\n3.25 fx\n4\n-0.1\n0.2\n0.003\n-0.004\n1e-3\n640\n480\n", false,
       -7, 640, 480},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    vx_lens_param_t lens{};
    // -7 marks fields the reader left alone; none of the texts contains it.
    lens.cx = -7;
    lens.img_w = -7;
    lens.img_h = -7;
    EXPECT_EQ(read(c.text, lens), c.ok);
    EXPECT_EQ(lens.cx, c.cx);
    EXPECT_EQ(lens.img_w, c.w);
    EXPECT_EQ(lens.img_h, c.h);
  }
  vx_lens_param_t lens{};
  ASSERT_TRUE(read(kEleven, lens));
  EXPECT_EQ(lens.cy, 2.5);
  EXPECT_EQ(lens.fx, 3.25);
  EXPECT_EQ(lens.fy, 4.0);
  EXPECT_EQ(lens.dcoeff[0], -0.1);
  EXPECT_EQ(lens.dcoeff[4], 1e-3);
}

// A locale with a decimal comma: an installed one, else one built here from
// the system's locale sources (null when neither is there).
const char *comma_locale(const fs::path &scratch) {
  // A successful setlocale already switches the whole process, so the caller must restore the old
  // locale when it gets a name back.
  for (const char *l : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "de_DE"})
    if (std::setlocale(LC_NUMERIC, l) != nullptr) return l;
  const std::string cmd = "localedef -i de_DE -f UTF-8 " + (scratch / "de_DE.UTF-8").string() + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return nullptr;
  ::setenv("LOCPATH", scratch.c_str(), 1);
  // LOCPATH makes the C library look in the scratch folder, where localedef has just put a locale
  // of this name.
  return std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
}

TEST_F(LensFileTest, DecimalPointWhateverTheUsersLocale) {
  // Copied into a string because a later setlocale call may overwrite the buffer it returned.
  const std::string old = std::setlocale(LC_NUMERIC, nullptr);
  const char *got = comma_locale(dir_.path());
  if (got == nullptr) GTEST_SKIP() << "no locale with a decimal comma";
  ASSERT_STREQ(std::localeconv()->decimal_point, ",");
  vx_lens_param_t lens{};
  const bool ok = read(kEleven, lens);
  // Restored before the checks, so the comma does not reach later tests. The result was kept in
  // `ok` for that reason.
  std::setlocale(LC_NUMERIC, old.c_str());
  ::unsetenv("LOCPATH");
  EXPECT_TRUE(ok);
  // A reader that followed the locale would stop at the point in "3.25" and give 3.
  EXPECT_EQ(lens.fx, 3.25);
  EXPECT_EQ(lens.dcoeff[2], 0.003);
}

TEST(LensParams, BuiltInValuesScaleToTheFrameSize) {
  vexil_init("lens.log");
  vx_log_enable(VEXIL_LOG_CONSOLE, VEXIL_LOG_OFF, nullptr);
  vx::driver::epc::LensParams lens;
  EXPECT_EQ(lens.value().img_w, 640);
  vx_lens_param_t half{};
  ASSERT_TRUE(lens.scaled(half, 320, 240));
  // The built-in values belong to 640 x 480, so half the size halves them: 324.00744 * 320 / 640 =
  // 162.00372.
  EXPECT_DOUBLE_EQ(half.cx, 162.00372);
  EXPECT_DOUBLE_EQ(half.cy, 110.054925);
  EXPECT_DOUBLE_EQ(half.fx, 319.331685);
  EXPECT_DOUBLE_EQ(half.fy, 319.25846);
  EXPECT_EQ(half.dcoeff[1], 0.14523);
  EXPECT_EQ(half.img_w, 320);
  EXPECT_EQ(half.img_h, 240);
  vx_lens_param_t same{};
  ASSERT_TRUE(lens.scaled(same, 640, 480));
  EXPECT_EQ(same.cx, 324.00744);

  // Width and height must shrink by the same factor: 300 x 240 and 1280 x 480 do not, and zero or
  // negative sizes are refused. The first element names the pair type, from which the bare braces
  // after it are converted.
  for (auto [w, h] : {std::pair{300, 240}, {0, 240}, {320, 0}, {-320, 240}, {1280, 480}}) {
    vx_lens_param_t out{};
    out.cx = 1;
    EXPECT_FALSE(lens.scaled(out, w, h)) << w << "x" << h;
    // A refused size leaves the output as the caller had it.
    EXPECT_EQ(out.cx, 1);
  }
  vx_log_disable();
  // The logged frame size is that of the first round of the loop above.
  EXPECT_NE(vx::test::read_file("lens.log")
                .find("[epc_lens_param_get] lens param not match the frame size: lens: 640x480, frame: 300x240\n"),
            std::string::npos);
  vexil_uninit();
}

}  // namespace
