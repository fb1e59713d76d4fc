"""Library start and stop, logging, the data path and error names."""

import unittest

import vexil
from vexil import errors

from . import support


class Lifecycle(unittest.TestCase):
    def setUp(self):
        self.enterContext(support.scratch_dir())

    def test_calls_need_a_started_library(self):
        with self.assertRaisesRegex(vexil.LibraryStateError, "not started"):
            vexil.list_devices()
        with self.assertRaises(vexil.LibraryStateError):
            vexil.Device().open()

    def test_one_library_at_a_time_and_again_after_stop(self):
        with vexil.Library("a.log", console_level=vexil.LogLevel.OFF) as lib:
            self.assertTrue(lib.started)
            with self.assertRaisesRegex(vexil.LibraryStateError, "already started"):
                vexil.Library().start()
        self.assertFalse(lib.started)
        lib.stop()  # stopping twice does nothing
        with vexil.Library("b.log", console_level=vexil.LogLevel.OFF) as again:
            self.assertIsInstance(vexil.list_devices(), list)
            self.assertEqual(again.data_path, ".\\")

    def test_failed_configuration_stops_the_library(self):
        open("plain-file", "w").close()
        with self.assertRaises(vexil.VexilError):
            vexil.Library("c.log", console_level=vexil.LogLevel.OFF, data_path="plain-file/data/").start()
        with vexil.Library("d.log", console_level=vexil.LogLevel.OFF):
            pass


class Configuration(support.LibraryCase):
    def test_data_path_is_kept_as_given_and_its_folders_made(self):
        self.lib.data_path = "cams\\one/"
        self.assertEqual(self.lib.data_path, "cams\\one/")
        self.assertTrue((self.scratch / "cams" / "one").is_dir())

    def test_data_path_that_cannot_be_made_raises(self):
        (self.scratch / "plain-file").write_text("")
        with self.assertRaisesRegex(vexil.VexilError, "vexil_path_cfg"):
            self.lib.data_path = "plain-file/data/"

    def test_messages_reach_the_file_by_its_threshold(self):
        self.lib.log(vexil.LogLevel.DBG, "[app] debug line\n")
        self.lib.log_config(file=vexil.LogLevel.ERR)
        self.lib.log(vexil.LogLevel.WRN, "[app] warning below threshold\n")
        self.lib.log(vexil.LogLevel.ERR, "[app] error line %s\n")
        text = self.log_text()
        self.assertIn("[DBG] [app] debug line\n", text)
        self.assertNotIn("warning below threshold", text)
        self.assertIn("[ERR] [app] error line %s\n", text)  # the text is not a format

    def test_log_to_another_file_and_off(self):
        self.lib.log_to_file("other.log", vexil.LogLevel.INF)
        self.lib.log(vexil.LogLevel.INF, "to other\n")
        self.lib.log_off()
        self.lib.log(vexil.LogLevel.ERR, "after off\n")
        self.assertEqual((self.scratch / "other.log").read_text().count("to other"), 1)
        self.assertNotIn("after off", (self.scratch / "other.log").read_text())
        with self.assertRaises(vexil.VexilError):
            self.lib.log_to_file("no-such-folder/x.log")


class ErrorNames(unittest.TestCase):
    CASES = [
        (-10, "VEXIL_ERR_CAP_UNKNOWN", vexil.CaptureUnknownError),
        (-8, "VEXIL_ERR_CAP_ERROR", vexil.CaptureFaultError),
        (-7, "VEXIL_ERR_CAP_STALL", vexil.CaptureStallError),
        (-5, "VEXIL_ERR_CAP_TIMEOUT", vexil.CaptureTimeoutError),
        (3, "VEXIL_ERR_CAP_FRAME_DISCARD", vexil.FrameDiscardError),
        (-6, "**UNKNOWN**", vexil.CaptureError),
        (4, "VEXIL_ERR_CAP_RECONNECTED", vexil.ReconnectedNotice),
        (-12, "VEXIL_ERR_CAP_GONE", vexil.CaptureGoneError),
        (5, "**UNKNOWN**", vexil.CaptureError),
    ]

    def test_capture_errors_carry_the_library_name(self):
        vexil.load_library()
        self.assertEqual(vexil.error_name(0), "OK")
        for code, name, cls in self.CASES:
            with self.subTest(code=code):
                self.assertEqual(vexil.error_name(code), name)
                err = errors.capture_error(code, detail=9, call="vexil_cap_get_frames")
                self.assertIs(type(err), cls)
                self.assertEqual((err.code, err.name, err.detail, err.call), (code, name, 9, "vexil_cap_get_frames"))
                self.assertIn(name, str(err))
                self.assertIsInstance(err, vexil.VexilError)


if __name__ == "__main__":
    unittest.main()
