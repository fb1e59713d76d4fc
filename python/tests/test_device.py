"""Devices on virtual cameras: listing, opening, identity, registers, parameters, reset, closing."""

import gc
import unittest

import vexil

from . import support


class Devices(support.CameraCase):
    SETTING = "2"

    def test_list_reports_each_camera_where_it_sits(self):
        self.assertEqual(self.locations, [vexil.DeviceLocation(1, 1, 2, vexil.Speed.HIGH),
                                          vexil.DeviceLocation(1, 2, 3, vexil.Speed.HIGH)])
        self.assertEqual(vexil.list_devices(limit=1), self.locations[:1])

    def test_open_reads_the_identity_of_the_camera_named(self):
        for location, chip in ((None, 298), (self.locations[1], 299)):
            with self.subTest(location=location), vexil.Device(location) as dev:
                self.assertEqual(dev.location, self.locations[0] if location is None else location)
                self.assertEqual(dev.product, "VX660-E1-1.3.5")
                self.assertEqual(dev.ident_text, f"VX-W200-C{chip}")
                self.assertEqual(dev.ident_data[:4], bytes([200, 0, chip & 0xFF, chip >> 8]))
                self.assertEqual(dev.firmware_version, 0x0135)
                self.assertEqual(dev.version[2:4], b"\x35\x01")
                self.assertEqual(dev.data_path, ".\\")
                self.assertIsInstance(dev.driver_name, str)

    def test_registers_round_trip_across_chunks(self):
        dev = self.open_device()
        values = [(0x40 + i) & 0xFF for i in range(20)]  # the sensor keeps 8 bits per register
        dev.write_registers(0x20, values)
        self.assertEqual(dev.read_registers(0x20, 20), values)
        dev.write_register(0x21, 0xA5)
        self.assertEqual(dev.read_register(0x21), 0xA5)
        for bad in (lambda: dev.read_registers(0, 0), lambda: dev.write_registers(0, [1 << 32]),
                    lambda: dev.write_registers(0, [])):
            self.assertRaises(ValueError, bad)

    def test_parameters_round_trip_in_order(self):
        dev = self.open_device()
        dev.frame_rate = 60
        self.assertEqual(dev.frame_rate, 60)
        dev.set_params({vexil.Param.FRAME_RATE: 25, vexil.Param.INTG_TIME: 900})
        rate, intg, temps = dev.get_params([vexil.PARAM_FRAME_RATE, vexil.PARAM_INTG_TIME, vexil.PARAM_TEMPERATURE])
        self.assertEqual((rate, intg), ((25).to_bytes(4, "little"), (900).to_bytes(2, "little")))
        self.assertEqual(dev.integration_time, 900)
        self.assertEqual(dev.temperatures, [412, 415, 409, 411, 385])
        self.assertEqual(len(temps), 10)
        dev.set_param(40, b"\x01\x02\x03")  # an id the library does not know passes through
        self.assertEqual(dev.get_param(40), b"\x01\x02\x03")
        self.assertEqual(dev.get_params([]), [])
        with self.assertRaises(TypeError):
            dev.set_param(40, 7)
        with self.assertRaises(ValueError):
            dev.set_param(40, bytes(19))

    def test_refused_calls_raise_device_error(self):
        dev = self.open_device()
        with self.assertRaises(vexil.DeviceError) as caught:
            dev.set_param(vexil.Param.PRODUCT, b"other")
        self.assertEqual(caught.exception.call, "vexil_param_batch_set")
        with self.assertRaisesRegex(vexil.DeviceError, "vexil_reg_batch_read"):
            dev.read_registers(0, 4, target=2)

    def test_arguments_wider_than_their_fields_are_refused_before_the_call(self):
        dev = self.open_device()
        dev.write_register(0x10, 0x5A)
        dev.frame_rate = 25
        dev.integration_time = 700
        refused = [
            ("reset target", lambda: dev.reset(2 ** 32)), ("reset target", lambda: dev.reset(-1)),
            ("reset target", lambda: dev.reset(9)),
            ("register address", lambda: dev.write_register(2 ** 32 + 0x10, 1)),
            ("register address", lambda: dev.read_registers(-1, 1)),
            ("register value", lambda: dev.write_register(0x10, 2 ** 32)),
            ("register value", lambda: dev.write_register(0x10, -1)),
            ("register target", lambda: dev.read_register(0, target=256 + 1)),
            ("register count", lambda: dev.read_registers(0, 0)),
            ("register count", lambda: dev.read_registers(0, 0x10000)),
            ("parameter id", lambda: dev.set_param(268, 5)), ("parameter id", lambda: dev.get_param(-1)),
            ("value of parameter 13", lambda: dev.set_param(vexil.Param.INTG_TIME, 65536)),
            ("value of parameter 12", lambda: dev.set_param(vexil.Param.FRAME_RATE, -1)),
            ("filter id", lambda: dev.disable_filter(2 ** 32 + 4)),
            ("data type", lambda: dev.data_upload(256, self.scratch / "x.bin")),
            ("image version", lambda: dev.firmware_upgrade(self.scratch / "x.bin", 5, 0x10000)),
        ]
        for what, call in refused:
            with self.subTest(what=what):
                with self.assertRaisesRegex(ValueError, what):
                    call()
        with self.assertRaises(TypeError):
            dev.read_register(1.5)
        # None of them reached the camera: no reset, no write, no parameter set.
        self.assertTrue(dev.is_open)
        self.assertEqual((dev.read_register(0x10), dev.frame_rate, dev.integration_time), (0x5A, 25, 700))
        self.assertFalse((self.scratch / "x.bin").exists())

    def test_sensor_reset_restores_a_register(self):
        dev = self.open_device()
        default = dev.read_register(0x85)
        dev.write_register(0x85, default ^ 0x0F)
        dev.reset(vexil.VEXIL_REG_TARGET_SENSOR)
        self.assertEqual(dev.read_register(0x85), default)

    def test_closed_device_refuses_calls_and_opens_again(self):
        dev = vexil.Device(self.locations[0])
        with self.assertRaises(vexil.DeviceClosedError):
            dev.read_register(0)
        dev.open()
        dev.close()
        dev.close()
        self.assertFalse(dev.is_open)
        with self.assertRaises(vexil.DeviceClosedError):
            dev.frame_rate
        with dev:
            self.assertEqual(dev.ident_text, "VX-W200-C298")

    def test_dropped_device_releases_its_camera(self):
        vexil.Device(self.locations[0]).open()
        gc.collect()
        with vexil.Device(self.locations[0]) as dev:
            self.assertTrue(dev.is_open)

    def test_stopping_the_library_closes_its_devices(self):
        dev = self.open_device(self.locations[1])
        self.lib.stop()
        self.assertFalse(dev.is_open)
        with self.assertRaises(vexil.DeviceClosedError):
            dev.read_register(0)


class FlashImages(support.CameraCase):
    SETTING = "flash=2:3:5000"

    def test_upload_reports_progress_into_the_file(self):
        dev = self.open_device()
        steps = []
        dev.data_upload(2, self.scratch / "image.bin", progress=lambda done, total: steps.append((done, total)))
        self.assertEqual((self.scratch / "image.bin").stat().st_size, 5000)
        self.assertEqual(steps[-1], (5000, 5000))
        self.assertEqual(steps, sorted(steps))
        with self.assertRaisesRegex(ZeroDivisionError, "division"):
            dev.data_upload(2, self.scratch / "again.bin", progress=lambda done, total: 1 / 0)

    def test_refused_transfers_raise(self):
        dev = self.open_device()
        with self.assertRaises(vexil.DeviceError) as caught:
            dev.data_upload(7, self.scratch / "nothing.bin")  # the camera holds no image of type 7
        self.assertEqual((caught.exception.call, caught.exception.code), ("vexil_data_upload", -1))
        (self.scratch / "image.bin").write_bytes(bytes(300))
        with self.assertRaisesRegex(vexil.DeviceError, "vexil_firmware_upgrade"):
            dev.firmware_upgrade(self.scratch / "image.bin", 2, 0)  # not newer than the camera's firmware


if __name__ == "__main__":
    unittest.main()
