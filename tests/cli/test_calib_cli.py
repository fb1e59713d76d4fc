#!/usr/bin/env python3
"""End-to-end check of `vexil calib fetch` on virtual cameras: the package
becomes the DRNU files of the camera's chip in the data folder, a second run
fetches nothing unless forced, broken and hostile packages fail with exit
code 1 and write nothing outside the folder, and the progress shows as a bar
on a terminal and as plain lines otherwise.
Usage: test_calib_cli.py PATH_TO_VEXIL"""
import os
import pty
import subprocess
import sys
import tempfile

TOOL = os.path.abspath(sys.argv[1])
DIST = "rvk_ex_images_drnu_W200_C298_10.bin"
PARAM = "rvk_ex_drnu_param_W200_C298_10.bin"


def run(*args, rc=0, vcam="1"):
    env = dict(os.environ, VEXIL_VCAM=vcam)
    p = subprocess.run([TOOL, *args], capture_output=True, text=True, env=env)
    assert p.returncode == rc, f"{args}: rc {p.returncode}, expected {rc}\n{p.stdout}{p.stderr}"
    assert "\r" not in p.stdout, f"{args}: progress bar without a terminal"
    return p.stdout + p.stderr


def on_terminal(*args, vcam="1"):
    """Runs the tool with a pseudo-terminal as standard output."""
    master, slave = pty.openpty()
    env = dict(os.environ, VEXIL_VCAM=vcam)
    p = subprocess.Popen([TOOL, *args], stdout=slave, stderr=subprocess.PIPE, env=env)
    os.close(slave)
    out = b""
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:
            break
        if not chunk:
            break
        out += chunk
    os.close(master)
    assert p.wait() == 0, out
    return out.decode()


def main():
    with tempfile.TemporaryDirectory() as top:
        work = os.path.join(top, "work")
        os.mkdir(work)
        os.chdir(work)
        # Opening the camera fetches its calibration already; forced, the
        # command shows every step of a fetch.
        out = run("calib", "fetch", "--force")
        for line in ("download: ", "unpack: 2 entries\n", f"split: {30 * 320 * 240 * 2} bytes\n",
                     "calibration fetched into"):
            assert line in out, out
        assert os.path.getsize(DIST) == 30 * 320 * 240 * 2
        assert os.path.getsize(PARAM) == 24
        for gone in ("calibration.bin", "tmp.zip", "calib_and_param_298.bin"):
            assert not os.path.exists(gone), gone

        out = run("calib", "fetch")
        assert "calibration present" in out and "download" not in out, out
        assert "calibration fetched" in run("calib", "fetch", "--force")

        shown = on_terminal("calib", "fetch", "--force")
        assert "\rdownload [" in shown and "\rsplit    [" in shown and "100%" in shown, shown

        os.remove(DIST)
        os.remove(PARAM)
        for setting, why in (("calib=invalid", "no valid calibration package"),
                             ("calib=truncated", "could not be unpacked"),
                             ("calib=escape:../up.txt", "could not be unpacked"),
                             ("calib=link:l:..", "could not be unpacked")):
            out = run("calib", "fetch", rc=1, vcam=setting)
            assert why in out, (setting, out)
            assert sorted(os.listdir(top)) == ["work"], os.listdir(top)
            assert not os.path.exists(DIST)
        assert "has no epc660/epc635 sensor" in run("calib", "fetch", rc=1, vcam="chip=T0")
        run("calib", "fetch", "--device", "1:2", rc=1)  # one camera only

        for bad in (["calib"], ["calib", "fetch", "extra"], ["calib", "fetch", "--forced"],
                    ["calib", "fetch", "--device", "1"]):
            run(*bad, rc=2)
    print("calib cli: ok")


main()
