// Arguments of the public calls that cannot be right: negative counts and
// sizes, counts past what their wire field holds, ids, targets and values
// wider than their field. Each is refused with a log line before anything
// reaches the camera, instead of being cut to fit or read as unsigned.
#include <array>
#include <climits>
#include <functional>
#include <vector>

#include "device/device.h"
#include "test_usb_support.h"

namespace vx::usbtest {
namespace {

// Tests list wrong calls as data and hand them to run_calls, which checks the result, the log and
// that no command was sent. The device is open throughout, so a refusal cannot be put down to a
// closed one.
class Arguments : public UsbTest {
 protected:
  // The base fixture is set up first and the single camera is in place before the open, which
  // returns the address of dev_ on success. Recorded traffic is dropped last, so what opening sent
  // is not taken for a test's command.
  void SetUp() override {
    UsbTest::SetUp();
    use_cameras("1");
    ASSERT_EQ(vexil_dev_open(&dev_), &dev_);
    forget_recorded();
  }
  // The device is closed while the base fixture is still up, in the reverse order of SetUp.
  void TearDown() override {
    vexil_dev_close(&dev_);
    UsbTest::TearDown();
  }
  // Gives the low-level state inside the open device, so that the vexil_ll_ calls run on the same
  // connection as the public ones.
  vexil_ll_t *ll() { return &vx::device::state_of(&dev_)->ll; }

  struct Call {
    const char *what;
    // Wrapped in long long so that calls with different integer return types fit one table and a
    // result of -1 keeps its sign.
    std::function<long long()> run;
    long long result;  // what the call returns for these arguments
    bool logged;       // the refusal leaves an error line
  };

  // Runs each call; none may send a command. Buffers are just large enough
  // for what a correct call would use, so a count read as unsigned
  // overflows them (AddressSanitizer).
  void run_calls(const std::vector<Call> &calls) {
    for (const Call &c : calls) {
      SCOPED_TRACE(c.what);
      // Cleared for each call, so a command found afterwards was sent by this call and not by an
      // earlier row.
      forget_recorded();
      // The log keeps growing across calls, so a refusal is recognised by a rise in the number of
      // error lines. Rows with logged set to false are not checked for the absence of one.
      const std::size_t before = count_of(log(), "[ERR] ");
      EXPECT_EQ(c.run(), c.result);
      EXPECT_TRUE(commands().empty());
      if (c.logged) {
        EXPECT_GT(count_of(log(), "[ERR] "), before);
      }
    }
  }

  vexil_dev_t dev_{};
};

TEST_P(Arguments, RegisterAndParameterCallsRefuseWhatTheirFieldsCannotHold) {
  std::array<uint32_t, 16> regs{};
  // Large enough for the 16383 registers of the write row, but not for the 65536 or 65537 of the
  // read rows, which must be refused before the buffer is touched.
  std::vector<uint32_t> many(16384);
  std::array<vexil_param_t, 2> params{};
  // Both items carry real parameter ids, so the rows with a wrong count can fail only because of
  // the count. The same items are used for the valid call at the end.
  params[0].param_id = PARAM_FRAME_RATE;
  params[1].param_id = PARAM_INTG_TIME;
  // One item past the limit: 3276 items of 20 bytes take 65520 bytes, while 3277 take 65540, more
  // than the 65535 a 16-bit length can hold.
  std::vector<vexil_param_t> too_many(3277);
  // Returns the array by value. The temporary lives until the end of the full expression, so the
  // pointer from data() stays valid for the whole call it is passed to.
  const auto with_param = [&](uint32_t id, uint8_t len) {
    std::array<vexil_param_t, 1> p{};
    p[0].param_id = id;
    p[0].param_val_len = len;
    return p;
  };
  vexil_dev_t *d = &dev_;
  // Many values would look valid if cut to their field: a count of 65537 becomes 1 in 16 bits,
  // target 257 becomes 1 and id 268 becomes 12 in 8 bits. The write limit is 16382 registers, as 7
  // + 4 * 16382 is exactly 65535, so 16383 is the first count refused. A count of 0 is no error:
  // it returns 1, yet still sends nothing.
  const std::vector<Call> calls = {
      {"read, count -1", [&] { return vexil_reg_batch_read(d, 1, 0, regs.data(), -1); }, 0, true},
      {"write, count -1", [&] { return vexil_reg_batch_write(d, 1, 0, regs.data(), -1); }, 0, true},
      {"read, count 65536", [&] { return vexil_reg_batch_read(d, 1, 0, many.data(), 65536); }, 0, true},
      {"read, count 65537", [&] { return vexil_reg_batch_read(d, 1, 0, many.data(), 65537); }, 0, true},
      // A write block (7-byte head, 4 bytes a register) must fit one 65535-byte data stage.
      {"write, count 16383", [&] { return vexil_reg_batch_write(d, 1, 0, many.data(), 16383); }, 0, true},
      {"read, target -1", [&] { return vexil_reg_batch_read(d, -1, 0, regs.data(), 1); }, 0, true},
      {"write, target 257", [&] { return vexil_reg_batch_write(d, 257, 0, regs.data(), 1); }, 0, true},
      {"read, register -1", [&] { return vexil_reg_batch_read(d, 1, -1, regs.data(), 1); }, 0, true},
      {"read, no buffer", [&] { return vexil_reg_batch_read(d, 1, 0, nullptr, 1); }, 0, true},
      {"read, count 0", [&] { return vexil_reg_batch_read(d, 1, 0, regs.data(), 0); }, 1, false},
      {"write, count 0", [&] { return vexil_reg_batch_write(d, 1, 0, regs.data(), 0); }, 1, false},
      {"ll read, past the last register",
       [&] { return vexil_ll_reg_read(ll(), 1, 0xFFFFFFF8u, regs.data(), 16); }, 0, true},
      {"ll write, count -1", [&] { return vexil_ll_reg_write(ll(), 1, 0, regs.data(), -1); }, 0, true},
      {"ll read, target 256", [&] { return vexil_ll_reg_read(ll(), 256, 0, regs.data(), 1); }, 0, true},

      {"param get, count -1", [&] { return vexil_param_batch_get(d, params.data(), -1); }, 0, true},
      {"param set, count -1", [&] { return vexil_param_batch_set(d, params.data(), -1); }, 0, true},
      {"param get, count 0", [&] { return vexil_param_batch_get(d, params.data(), 0); }, 1, false},
      {"param set, count 0", [&] { return vexil_param_batch_set(d, params.data(), 0); }, 1, false},
      // 3277 items of 20 bytes no longer fit the 16-bit length of one transfer.
      {"param set, count 3277", [&] { return vexil_param_batch_set(d, too_many.data(), 3277); }, 0, true},
      {"param set, id 268", [&] { return vexil_param_batch_set(d, with_param(268, 4).data(), 1); }, 0, true},
      {"param get, id 256", [&] { return vexil_param_batch_get(d, with_param(256, 0).data(), 1); }, 0, true},
      {"param set, value of 19 bytes", [&] { return vexil_param_batch_set(d, with_param(12, 19).data(), 1); }, 0,
       true},
      {"param get, no items", [&] { return vexil_param_batch_get(d, nullptr, 1); }, 0, true},
      {"ll param set, count -1",
       [&] { return vexil_ll_param_set(ll(), reinterpret_cast<vexil_wire_param_t *>(regs.data()), -1); }, 0, true},
      {"ll param get, count -2",
       [&] { return vexil_ll_param_get(ll(), reinterpret_cast<vexil_wire_param_t *>(regs.data()), -2); }, 0, true},

      {"reset, target -1", [&] { return vexil_dev_reset(d, -1); }, 0, true},
      {"reset, target 259", [&] { return vexil_dev_reset(d, 259); }, 0, true},
      {"ll reset, target 256", [&] { return vexil_ll_dev_reset(ll(), 256); }, 0, true},
  };
  run_calls(calls);
  // The line must name the public function and show the value as the caller gave it, not as cut to
  // the field.
  EXPECT_NE(log().find("[vexil_reg_batch_read] reg_cnt out of range: -1 (0 to 65535)\n"), std::string::npos);
  EXPECT_NE(log().find("[_vexil_param_batch_set] param_id out of range: 268 (0 to 255)\n"), std::string::npos);
  // The refused reads must leave the caller's buffer untouched. This has to come before the valid
  // read below, which may fill it.
  EXPECT_EQ(regs, (std::array<uint32_t, 16>{}));
  // What fits still works.
  EXPECT_TRUE(vexil_reg_batch_read(d, 1, 0, regs.data(), 16));
  // Guards against checks that are too strict: two ordinary items on the same device must still go
  // through.
  EXPECT_TRUE(vexil_param_batch_get(d, params.data(), 2));
}

TEST_P(Arguments, CommandCallsRefuseWhatTheirFieldsCannotHold) {
  // Longer than 65536 bytes, so the rows with that length are refused for the value itself and not
  // for lack of room in the buffer.
  std::vector<uint8_t> buf(65536 + 16);
  // The oversized values again hide plausible ones: request 0x1C0 ends in the byte 0xC0, and value
  // 0x10003 keeps 3 in its low 16 bits, the same request and value as the other rows use. The two
  // list calls return 0 for a negative capacity and are not required to log.
  const std::vector<Call> calls = {
      {"request 256", [&] { return vexil_ll_exe_cmd(ll(), 0, 0x1C0, 0, buf.data(), 4, 100); }, 0, true},
      {"request -1", [&] { return vexil_ll_exe_cmd(ll(), 0, -1, 0, buf.data(), 4, 100); }, 0, true},
      {"value 65536", [&] { return vexil_ll_exe_cmd(ll(), 0, 0xC0, 0x10003, buf.data(), 4, 100); }, 0, true},
      {"length -1", [&] { return vexil_ll_exe_cmd(ll(), 0, 0xC0, 3, buf.data(), -1, 100); }, 0, true},
      {"length 65536", [&] { return vexil_ll_exe_cmd(ll(), 0, 0xC0, 3, buf.data(), 65536, 100); }, 0, true},
      {"no buffer", [&] { return vexil_ll_exe_cmd(ll(), 0, 0xC0, 3, nullptr, 4, 100); }, 0, true},
      {"time-out -1", [&] { return vexil_ll_exe_cmd(ll(), 0, 0xC0, 3, buf.data(), 4, -1); }, 0, true},
      {"check, request 256", [&] { return vexil_ll_check_last_cmd(ll(), 256, 0); }, 0, true},
      {"check, value 256", [&] { return vexil_ll_check_last_cmd(ll(), 0xC0, 256); }, 0, true},
      {"data info, length -1", [&] { return al_get_data_info(ll(), 0, buf.data(), -1); }, 0, true},
      {"data info, length 65536", [&] { return al_get_data_info(ll(), 0, buf.data(), 65536); }, 0, true},
      {"payload, length 0", [&] { return al_get_data_payload(ll(), buf.data(), 0); }, 0, true},
      {"payload, length 65536", [&] { return al_get_data_payload(ll(), buf.data(), 65536); }, 0, true},
      {"list, capacity -1", [&] { return vexil_dev_list(nullptr, -1); }, 0, false},
      {"ll list, capacity -1", [&] { return vexil_ll_dev_list(nullptr, -1); }, 0, false},
  };
  run_calls(calls);
  // A length of 0 is inside the range this message gives for a command, whereas the payload call
  // in the table refuses 0.
  EXPECT_NE(log().find("[vexil_ll_exe_cmd] len out of range: -1 (0 to 65535)\n"), std::string::npos);
}

TEST_P(Arguments, CaptureAndConversionCallsRefuseNegativeSizes) {
  // Sized for a 2 by 2 image: dist holds its 4 distances, and 16 floats leave room for up to 4
  // values per point. Only the argument named in each row is meant to be wrong.
  std::array<float, 16> out{};
  std::array<uint8_t, 64> raw{};
  std::array<float, 4> dist{};
  const vexil_cam_param_t cam{1, 1, 10, 10, 1};
  vexil_dev_t *d = &dev_;
  // The refusal value differs by call: the frame getters and the filter call return -1, the rest
  // 0. Frame counts of 0 and -1 are refused too, but no log line is demanded for them. The
  // dimension rows pass -2 for one side only, which makes the product of the two sides negative.
  const std::vector<Call> calls = {
      {"frame buffer -1", [&] { return vexil_cap_set_frame_buffer(d, nullptr, -VEXIL_FRAME_BUFFER_UNIT); }, 0, true},
      {"get frames, size -1", [&] { return vexil_cap_get_frames(d, 1, raw.data(), -1, nullptr); }, -1, true},
      {"get frames, count -1", [&] { return vexil_cap_get_frames(d, -1, raw.data(), 64, nullptr); }, -1, false},
      {"get frames, count 0", [&] { return vexil_cap_get_frames(d, 0, raw.data(), 64, nullptr); }, -1, false},
      {"get frame, size -1", [&] { return vexil_cap_get_frame(d, raw.data(), -1, nullptr); }, -1, true},
      {"snapshot, size -1", [&] { return vexil_cap_snapshot(d, raw.data(), -1, nullptr); }, 0, true},
      {"wait, time-out -1", [&] { return vexil_cap_wait(d, -1); }, 0, true},
      {"distance, dst_len -1",
       [&] { return vexil_frame_get_distance(d, out.data(), -1, raw.data(), 64, nullptr); }, 0, true},
      {"gray, raw_len -1", [&] { return vexil_frame_get_gray(d, out.data(), 16, raw.data(), -1, nullptr); }, 0,
       true},
      {"filter, arg_size -1",
       [&] { return vexil_filter_enable(d, VEXIL_FILTER_MIN_AMPLITUDE, raw.data(), -1); }, -1, true},
      {"pcl, out_len -1", [&] { return vexil_frame_get_pcl(d, out.data(), -1, dist.data(), 4, 2, 2, &cam); }, 0, true},
      {"pcl, width -2", [&] { return vexil_frame_get_pcl(d, out.data(), 16, dist.data(), 4, -2, 2, &cam); }, 0, true},
      {"pcl xyzd, out_len -1",
       [&] { return vexil_frame_get_pcl_xyzd(d, out.data(), -1, dist.data(), 4, 2, 2, 0, &cam); }, 0, true},
      {"depth to pcl, rows -2", [&] { return vexil_depth_to_pcl(out.data(), 16, dist.data(), -2, 2, &cam); }, 0,
       true},
      {"depth to pcl, out_len -1", [&] { return vexil_depth_to_pcl(out.data(), -1, dist.data(), 2, 2, &cam); }, 0,
       true},
      {"cmap, out_size -1",
       [&] { return vexil_cmap_float(raw.data(), -1, dist.data(), 4, VEXIL_CMAP_RGB, 0.f, 5.f); }, 0, true},
      {"cmap, n -1", [&] { return vexil_cmap_float(raw.data(), 64, dist.data(), -1, VEXIL_CMAP_RGB, 0.f, 5.f); }, 0,
       true},
      {"save, n -1", [&] { return vexil_frame_save_distance(-1, VEXIL_FRAME_F32, dist.data(), -1, 2, 2); }, 0, true},
      {"load, dst_len -1", [&] { return vexil_frame_load_distance(-1, out.data(), -1, nullptr, nullptr); }, 0, true},
  };
  run_calls(calls);
  // None of the refused distance, gray, point cloud or load calls may have written to the output,
  // not even in part.
  EXPECT_EQ(out, (std::array<float, 16>{}));
}

// Runs each test of the fixture once for every entry of kBuses, with bus_name supplying the name
// shown for it.
INSTANTIATE_TEST_SUITE_P(Buses, Arguments, kBuses, bus_name);

}  // namespace
}  // namespace vx::usbtest
