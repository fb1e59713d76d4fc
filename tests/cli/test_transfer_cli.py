#!/usr/bin/env python3
"""End-to-end check of `vexil data` and `vexil firmware` on virtual cameras:
an upload matches the camera's generated flash content byte for byte, a
download is refused unless its version is newer than the firmware, camera
faults and bad arguments give their exit codes, and no progress bar is drawn
when standard output is not a terminal.
Usage: test_transfer_cli.py PATH_TO_VEXIL"""
import os
import subprocess
import sys
import tempfile

TOOL = os.path.abspath(sys.argv[1])


def run(*args, rc=0, vcam="1"):
    env = dict(os.environ, VEXIL_VCAM=vcam)
    p = subprocess.run([TOOL, *args], capture_output=True, text=True, env=env)
    assert p.returncode == rc, f"{args}: rc {p.returncode}, expected {rc}\n{p.stdout}{p.stderr}"
    assert "\r" not in p.stdout, f"{args}: progress bar without a terminal"
    return p.stdout


def fill_byte(kind, offset):
    """The camera's generated flash content (vexil::vcam::flash_fill_byte)."""
    x = (offset * 2654435761 + kind * 40503 + 0x9E37) & 0xFFFFFFFF
    x ^= x >> 15
    return (x ^ (x >> 8)) & 0xFF


def main():
    with tempfile.TemporaryDirectory() as work:
        os.chdir(work)
        run("data", "upload", "--type", "0", "--out", "fw.bin")
        data = open("fw.bin", "rb").read()
        assert len(data) == 65536, len(data)
        assert data == bytes(fill_byte(0, i) for i in range(len(data))), "firmware content"

        run("data", "upload", "--type", "5", "--device", "1:2", vcam="1;flash=5:3:901")
        assert open("calib.bin", "rb").read() == bytes(fill_byte(5, i) for i in range(901))
        run("data", "upload", "--type", "5", rc=1)  # nothing stored

        # The camera's firmware is version 0x0135: only newer versions pass.
        run("data", "download", "fw.bin", "--type", "4", "--version", "0x135", rc=1)
        out = run("data", "download", "fw.bin", "--type", "4", "--version", "0x136")
        assert "downloaded fw.bin as type 4, version 310" in out, out
        run("firmware", "upgrade", "fw.bin", "--type", "5", "--version", "0x200")
        for fault in ("index@2", "crc@0", "noack@63"):
            run("firmware", "upgrade", "fw.bin", "--type", "5", "--version", "0x200", rc=1,
                vcam="flashfault=" + fault)
        run("firmware", "upgrade", "missing.bin", "--type", "5", "--version", "0x200", rc=1)

        for bad in (["firmware"], ["firmware", "upgrade", "fw.bin", "--type", "256", "--version", "1"],
                    ["firmware", "upgrade", "fw.bin", "--type", "1"], ["data", "copy"],
                    ["data", "upload"], ["data", "upload", "--type", "1", "extra"],
                    ["data", "upload", "--type", "0", "--dev", "1"]):
            run(*bad, rc=2)
        run("data", "upload", "--type", "0", "--device", "1:2", rc=1)  # one camera only


if __name__ == "__main__":
    main()
