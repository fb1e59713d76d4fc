"""Capture on virtual cameras: frames and their bytes, callbacks, waiting, errors."""

import signal
import threading
import time
import unittest

import vexil

from . import support

FRAME_BYTES = 320 * 240 * 8  # the virtual camera's default: four DCS images of 16-bit samples


def sample_range(frame):
    samples = frame.samples()
    return int(min(samples)), int(max(samples))


class Capture(support.CameraCase):
    # Paced, so that a slow test host does not overflow the frame list.
    SETTING = "chip=T0,fps=100"

    def setUp(self):
        super().setUp()
        self.dev = self.open_device()

    def test_frames_arrive_in_order_each_with_its_own_bytes(self):
        with self.dev.capture(frame_buffer=4):
            self.assertTrue(self.dev.capturing)
            frames = list(self.dev.frames(5))
        self.assertFalse(self.dev.capturing)
        indexes = [f.index for f in frames]
        self.assertEqual(indexes, list(range(indexes[0], indexes[0] + 5)))
        for frame in frames:
            self.assertEqual((frame.width, frame.height, frame.info.size, len(frame.data)),
                             (320, 240, FRAME_BYTES, FRAME_BYTES))
            # Generated samples lie in 1024..3071; zeros or stale bytes would not.
            low, high = sample_range(frame)
            self.assertGreaterEqual(low, 1024)
            self.assertLessEqual(high, 3071)
        self.assertNotEqual(frames[0].data, frames[1].data)
        state = self.dev.stream_state()
        self.assertGreaterEqual(state["frames_assembled"], 5)
        self.assertEqual((state["frames_broken"], state["frames_dropped"]), (0, 0))

    def test_health_counts_what_was_taken(self):
        with self.dev.capture(frame_buffer=8):
            frames = list(self.dev.frames(5))
            health = self.dev.health()
        self.assertEqual(len(frames), 5)
        self.assertGreaterEqual(health["frames_delivered"], 5)
        self.assertEqual((health["frames_broken"], health["usb_errors"], health["connection"]), (0, 0, 1))
        self.assertGreater(health["frame_rate"], 0)
        self.assertGreaterEqual(health["newest_frame_age_us"], 0)
        self.assertLessEqual(0, health["latency_median_us"])
        self.assertLessEqual(health["latency_median_us"], health["latency_worst_us"])
        self.assertNotIn("size", health)

    def test_reconnect_wait_is_checked(self):
        self.dev.set_reconnect(2.5)
        self.dev.set_reconnect(None)
        for bad in (-1, 3601):
            with self.assertRaises(ValueError):
                self.dev.set_reconnect(bad)

    def test_frames_ready_together_are_all_returned(self):
        # The library hands out every ready frame in one call; the binding
        # must keep those beyond the one asked for.
        self.dev.frame_rate = 200
        with self.dev.capture(frame_buffer=32):
            # Wait until several frames are ready together before taking any.
            deadline = time.monotonic() + 10
            while self.dev.stream_state()["frames_ready"] < 8:
                self.assertLess(time.monotonic(), deadline, "no frames became ready")
                time.sleep(0.005)
            indexes = [frame.index for frame in self.dev.frames(20)]
        self.assertEqual(self.dev.stream_state()["frames_dropped"], 0)
        self.assertEqual(indexes, list(range(20)))

    def test_frame_callback_sees_the_frames_handed_out(self):
        seen = {}
        self.dev.on_frame = lambda frame: seen.setdefault(frame.index, frame.data)
        with self.dev.capture():
            frames = list(self.dev.frames(3))
        for frame in frames:
            self.assertEqual(seen[frame.index], frame.data)

    def test_callback_exception_comes_out_of_the_frame_call(self):
        def fail(frame):
            raise RuntimeError(f"rejected frame {frame.index}")

        self.dev.on_frame = fail
        with self.dev.capture():
            with self.assertRaisesRegex(RuntimeError, "rejected frame"):
                self.dev.next_frame()
            self.dev.on_frame = None
            self.assertIsInstance(self.dev.next_frame(), vexil.Frame)

    def test_callbacks_survive_close_and_reopen(self):
        count = []
        self.dev.on_frame = count.append
        self.dev.close()
        self.dev.open()
        self.dev.snapshot()
        # The engine hands every frame ready at that moment to the callback,
        # so a fast camera may deliver more than the snapshot's one.
        self.assertGreaterEqual(len(count), 1)

    def test_wait_runs_callbacks_until_another_thread_stops(self):
        count = []
        self.dev.on_frame = count.append
        self.dev.start()
        self.assertFalse(self.dev.wait(timeout=0.2))
        stopper = threading.Timer(0.2, self.dev.stop)
        stopper.start()
        self.addCleanup(stopper.join)
        self.assertTrue(self.dev.wait(timeout=10))
        self.assertGreater(len(count), 0)
        stopper.join()  # wait returns once the stop began; the stop itself may still run
        self.assertFalse(self.dev.capturing)

    def test_stop_from_another_thread_ends_the_frames(self):
        got = []
        with self.dev.capture():
            stopper = threading.Timer(0.3, self.dev.stop)
            stopper.start()
            self.addCleanup(stopper.join)
            for frame in self.dev.frames():
                got.append(frame)
        self.assertGreater(len(got), 0)
        with self.assertRaises(vexil.NotCapturingError):
            next(self.dev.frames())

    def test_frame_buffer_and_state_rules(self):
        with self.assertRaises(vexil.NotCapturingError) as caught:
            self.dev.next_frame()
        self.assertEqual(caught.exception.code, -2)
        with self.assertRaises(vexil.NotCapturingError):
            self.dev.poll_frame()
        self.dev.frame_buffer = 1
        self.assertEqual(self.dev.frame_buffer, 1)
        with self.assertRaisesRegex(vexil.DeviceError, "vexil_cap_start"):
            self.dev.start()
        self.dev.frame_buffer = 3
        with self.dev.capture():
            with self.assertRaisesRegex(vexil.DeviceError, "not while capturing"):
                self.dev.frame_buffer = 5
            deadline = time.monotonic() + 5
            frame = None
            while frame is None and time.monotonic() < deadline:
                frame = self.dev.poll_frame()
                time.sleep(0.005)
            self.assertIsInstance(frame, vexil.Frame)
        self.assertEqual(self.dev.frame_buffer, 3)

    def test_snapshot_starts_and_stops_an_idle_device(self):
        frame = self.dev.snapshot()
        self.assertEqual(len(frame.data), FRAME_BYTES)
        self.assertFalse(self.dev.capturing)


# A program that captures until Ctrl-C; it prints "ready" once it waits for
# frames, then how the KeyboardInterrupt left the capture.
INTERRUPTED_PROGRAM = r"""
import os, sys, tempfile
import vexil
mode, setting = sys.argv[1:3]
os.chdir(tempfile.mkdtemp(prefix="vexil-py-sigint-"))
with vexil.Library("sigint.log", console_level=vexil.LogLevel.OFF) as lib:
    lib.detach_virtual_cameras()
    lib.attach_virtual_cameras(setting)
    dev = vexil.Device(vexil.list_devices()[0]).open()
    try:
        with dev.capture():
            if mode == "wait":
                dev.on_frame = lambda frame: frame.index == 1 and print("ready", flush=True)
                dev.wait()
            else:
                for frame in dev.frames():
                    if frame.index == 1:  # a silent camera sends nothing after this one
                        print("ready", flush=True)
                        break
                while True:
                    try:
                        dev.next_frame()
                    except vexil.FrameTimeoutError:
                        pass
    except KeyboardInterrupt:
        print("interrupted,", "capturing" if dev.capturing else "stopped", flush=True)
        sys.exit(3)
"""


class Interrupts(unittest.TestCase):
    def test_ctrl_c_while_waiting_for_frames_raises_keyboard_interrupt_and_stops_capture(self):
        cases = (("frames flow", "frames", "chip=T0,fps=200"),
                 ("the stream is silent", "frames", "chip=T0,fps=200,fault=silence@frame:2"),
                 ("wait() runs the callbacks", "wait", "chip=T0,fps=200"))
        for case, mode, setting in cases:
            with self.subTest(case):
                child = support.start_python(["-c", INTERRUPTED_PROGRAM, mode, setting])
                self.addCleanup(child.kill)
                self.assertEqual(child.stdout.readline(), "ready\n", child.stderr.read() if child.poll() else "")
                child.send_signal(signal.SIGINT)
                out, err = child.communicate(timeout=60)
                self.assertEqual((child.returncode, out), (3, "interrupted, stopped\n"), err)


class SharedDevice(support.CameraCase):
    SETTING = "chip=T0,fps=200"

    def test_two_threads_taking_frames_get_each_frame_once(self):
        dev = self.open_device()
        taken, failures = [[], []], []

        def take(mine):
            try:
                for _ in range(60):
                    mine.append(dev.next_frame().index)
            except Exception as exc:  # reported below, with the frames taken
                failures.append(exc)

        with dev.capture(frame_buffer=32):
            threads = [threading.Thread(target=take, args=(mine,)) for mine in taken]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        self.assertEqual(failures, [])
        both = sorted(taken[0] + taken[1])
        self.assertEqual(both, list(range(both[0], both[0] + 120)))


class CaptureErrors(support.CameraCase):
    SETTING = "chip=T0,fps=100,fault=stall@frame:3"

    def capture_until_error(self, dev):
        got = []
        with dev.capture():
            with self.assertRaises(vexil.VexilError) as caught:
                for frame in dev.frames(50):
                    got.append(frame.index)
        return got, caught.exception

    def test_stall_raises_the_named_capture_error(self):
        got, err = self.capture_until_error(self.open_device())
        self.assertEqual(got, [0, 1, 2])
        self.assertIsInstance(err, vexil.CaptureStallError)
        self.assertEqual((err.code, err.name), (-7, "VEXIL_ERR_CAP_STALL"))
        self.assertIn(err.call, ("vexil_cap_get_frames", "vexil_cap_get_frame"))

    def capture_with_error_callback(self, callback):
        # Each run needs a camera whose one-shot fault is armed again.
        self.lib.detach_virtual_cameras()
        self.lib.attach_virtual_cameras(self.SETTING)
        dev = self.open_device()
        dev.on_error = callback
        with dev.capture(), self.assertRaises(Exception) as caught:
            list(dev.frames(50))
        dev.close()
        return caught.exception

    def test_error_callback_decides_whether_frames_go_on(self):
        seen = []
        cases = (
            ("False stops: the error is raised", lambda e: seen.append(e) or False, vexil.CaptureStallError),
            ("None goes on: the stalled ring brings no frame", seen.append, vexil.FrameTimeoutError),
            ("an exception of the callback is raised", lambda e: seen.append(e) or 1 / 0, ZeroDivisionError),
        )
        for case, callback, raised in cases:
            with self.subTest(case):
                seen.clear()
                self.assertIsInstance(self.capture_with_error_callback(callback), raised)
                self.assertIsInstance(seen[0], vexil.CaptureStallError)
                self.assertEqual(seen[0].name, "VEXIL_ERR_CAP_STALL")


if __name__ == "__main__":
    unittest.main()


class Recording(support.CameraCase):
    SETTING = "chip=T0,fps=100"

    def test_a_recording_replays_as_a_camera_frame_for_frame(self):
        dev = self.open_device()
        with dev.recording("a.vxr", max_frames=4) as figures:
            with dev.capture(frame_buffer=8):
                seen = list(dev.frames(6))
                self.assertIsNotNone(dev.record_stats())
        self.assertEqual((figures["frames_written"], figures["frames_dropped"]), (4, 0))
        self.assertIsNone(dev.record_stats())
        dev.close()
        self.lib.detach_virtual_cameras()
        self.lib.attach_virtual_cameras("replay=a.vxr,fast")
        replay = self.open_device()
        self.assertEqual(replay.product, dev.product)
        with replay.capture(frame_buffer=8):
            replayed = list(replay.frames(4))
        self.assertEqual([(f.index, f.data) for f in replayed], [(f.index, f.data) for f in seen[:4]])

    def test_refusals_raise(self):
        dev = self.open_device()
        with self.assertRaises(vexil.DeviceError):
            dev.record_stop()
        with self.assertRaises(vexil.DeviceError):
            dev.record_start("no/such/folder/a.vxr")
