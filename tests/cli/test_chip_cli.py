#!/usr/bin/env python3
"""End-to-end check of `vexil chip info` and `vexil chip dump` on virtual
cameras: the identity the camera reports, the start-up configuration, the
register image after it, a camera chosen by place, and bad command lines.
Usage: test_chip_cli.py PATH_TO_VEXIL"""
import os
import subprocess
import sys
import tempfile

TOOL = os.path.abspath(sys.argv[1])


def run(*args, rc=0, vcam="1"):
    env = dict(os.environ, VEXIL_VCAM=vcam)
    p = subprocess.run([TOOL, *args], capture_output=True, text=True, env=env)
    assert p.returncode == rc, f"{args}: rc {p.returncode}, expected {rc}\n{p.stdout}{p.stderr}"
    return p.stdout


def fields(text):
    return {line[:22].strip(): line[22:].strip() for line in text.splitlines()}


def main():
    with tempfile.TemporaryDirectory() as work:
        os.chdir(work)
        # Without a calibration package the start-up leaves DRNU off and the DLL bypassed.
        info = fields(run("chip", "info", vcam="chipid=77,wafer=12,calib=none"))
        assert info["chip id"] == "77", info
        assert info["wafer id"] == "12", info
        assert info["part type"] == "2 (chip type 27)", info
        assert info["modulation"].startswith("12000 kHz (index 2"), info
        assert info["integration time"].startswith("3D 700 us"), info
        assert info["dll"].startswith("bypassed"), info
        # The camera's model temperature, 41.2 degrees, as the sensor reads it.
        sensor = [float(v) for v in info["temperature (sensor)"].split()[:-1]]
        assert len(sensor) == 4 and all(abs(v - 41.2) < 0.6 for v in sensor), info
        assert info["temperature (camera)"].split()[0] == "41.2", info
        small = fields(run("chip", "info", vcam="parttype=4"))
        assert small["part type"] == "4 (chip type 47)", small
        assert len(small["temperature (sensor)"].split()) == 2, small

        second = fields(run("chip", "info", "--device", "1:2", vcam="2"))
        assert second["chip id"] == "299", second

        rows = run("chip", "dump").splitlines()
        assert len(rows) == 17, rows
        row90 = rows[1 + 9].split()
        assert row90[0] == "0x90:", row90
        # Readout window 4..323 x 6..125 from 0x96, as the start-up programs it.
        assert row90[1 + 6:1 + 12] == ["00", "04", "01", "43", "06", "7d"], row90

        run("chip", rc=2)
        run("chip", "blink", rc=2)
        run("chip", "info", vcam="", rc=1)
        run("chip", "dump", vcam="chip=T0", rc=1)


if __name__ == "__main__":
    main()
