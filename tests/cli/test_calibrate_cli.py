#!/usr/bin/env python3
"""End-to-end check of `vexil calibrate` and `vexil calib show` on a virtual
camera in the calibration box: the procedure's summary and files, the
calibration the next start-up shows, progress lines, and bad command lines.
Usage: test_calibrate_cli.py PATH_TO_VEXIL"""
import os
import subprocess
import sys
import tempfile

TOOL = os.path.abspath(sys.argv[1])
BOX = "chip=E1,scene=calbox,refl=0.2,fast"


def run(*args, rc=0, vcam=BOX):
    env = dict(os.environ, VEXIL_VCAM=vcam)
    p = subprocess.run([TOOL, *args], capture_output=True, text=True, env=env, timeout=300)
    assert p.returncode == rc, f"{args}: rc {p.returncode}, expected {rc}\n{p.stdout}{p.stderr}"
    return p


def fields(text):
    out = {}
    for line in text.splitlines():
        if line[:24].strip() and not line.startswith(" "):
            out.setdefault(line[:24].strip(), []).append(line[24:].strip())
    return out


def step_rows(text):
    return [line.split() for line in text.splitlines() if line.startswith("  ") and line.split()[0].isdigit()]


def main():
    with tempfile.TemporaryDirectory() as work:
        os.chdir(work)
        p = run("calibrate", "--average", "2", "--delay", "0")
        got = fields(p.stdout)
        # Step of one delay step: 150 mm x (1.8 ns + trim + temperature), searched to 0.1 mm.
        step = float(got["step"][0].split()[0])
        assert 270.0 < step < 290.0, got
        assert got["chip temperature"] == ["41.1 degC"], got
        assert got["illumination"] == ["38.5 degC"], got
        assert got["steps"] == ["30"], got
        rows = step_rows(p.stdout)
        assert [int(r[0]) for r in rows] == list(range(30)), rows
        assert all(r[2] == "41.1" for r in rows), rows
        files = got["file"]
        assert len(files) == 6 and not any("not written" in f for f in files), files
        for f in files:
            assert os.path.isfile(f), f
        # Not a terminal: one plain line per measured step.
        progress = [l for l in p.stderr.splitlines() if l.startswith("step ")]
        assert progress[0] == "step 1/30 measured (pass 1, 41.1 degC)", progress
        assert len(progress) == 30, progress

        shown = run("calib", "show")
        s = fields(shown.stdout)
        assert s["sensor"] == ["wafer 200, chip 298, part type 2"], s
        assert s["step"] == got["step"] and s["offset (phase)"] == got["offset (phase)"], (s, got)
        assert step_rows(shown.stdout) == rows, shown.stdout

        # In a new folder the start-up fetches the factory calibration; a
        # camera without one shows the defaults and no images.
        os.mkdir("factory")
        os.chdir("factory")
        factory = run("calib", "show").stdout
        assert len(step_rows(factory)) == 30, factory
        os.chdir("..")
        os.mkdir("none")
        os.chdir("none")
        assert fields(run("calib", "show", vcam=BOX + ",calib=none").stdout)["distance images"] == ["none"]
        os.chdir("..")

        run("calibrate", "--average", "0", rc=2)
        run("calibrate", "--delay", "-1", rc=2)
        run("calib", rc=2)
        run("calibrate", vcam="", rc=1)
        run("calib", "show", vcam="chip=T0", rc=1)


if __name__ == "__main__":
    main()
