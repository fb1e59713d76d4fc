#!/usr/bin/env python3
"""End-to-end check of `vexil depth` and `vexil accuracy` on virtual EPC
cameras: the depth PNG shows the scene through the colormap with its colour
bar, the gray PNG and the PLY decode, filters reach the driver, and the
accuracy table has its columns with finite values.
Usage: test_depth_cli.py PATH_TO_VEXIL"""
import math
import os
import re
import subprocess
import sys
import tempfile

from pngread import png_pixels

TOOL = os.path.abspath(sys.argv[1])
W, H = 320, 240
BAR = 16  # the gap and the colour bar below the depth image


def run(*args, rc=0, vcam="chip=E1,scene=box:2:0.5"):
    env = dict(os.environ, VEXIL_VCAM=vcam)
    p = subprocess.run([TOOL, *args], capture_output=True, text=True, env=env, timeout=300)
    assert p.returncode == rc, f"{args}: rc {p.returncode}, expected {rc}\n{p.stdout}{p.stderr}"
    return p.stdout + p.stderr


def check_depth_files():
    out = run("depth", "-n", "3", "--png", "d.png", "--gray", "g.png", "--ply", "p.ply")
    assert len(re.findall(r"^frame +\d+ +index +\d+ +320 x 240 ", out, re.M)) == 3, out
    lo, hi = (float(v) for v in re.search(r"range ([\d.]+) \(red\) to ([\d.]+) m", out).groups())
    # The cube's top at 1.5 m is the nearest thing, the floor's far corners
    # (some 2.4 m along their rays) the farthest.
    # Opening fetched the camera's calibration into the data folder.
    assert "calibration: in the data folder" in out, out
    assert 1.3 < lo < 1.6 and 2.2 < hi < 3.0, (lo, hi)

    w, h, rows = png_pixels("d.png")
    assert (w, h) == (W, H + BAR), (w, h)
    pixel = lambda x, y: tuple(rows[y][3 * x:3 * x + 3])
    r, g, b = pixel(W // 2, H // 2)  # the cube's top: the red end
    assert r > 150 and b < 60, (r, g, b)
    r, g, b = pixel(4, 4)  # the floor in the corner: towards the blue end
    assert b > 100 and r < 60, (r, g, b)
    assert pixel(0, h - 1)[0] > 150 and pixel(W - 1, h - 1)[2] > 100, "colour bar: red (near) to blue (far)"

    w, h, gray = png_pixels("g.png", channels=1)
    assert (w, h) == (W, H) and len({v for row in gray for v in row}) > 10, "gray shows the scene"

    lines = open("p.ply").read().splitlines()
    end = lines.index("end_header")
    count = int(next(l for l in lines[:end] if l.startswith("element vertex")).split()[2])
    assert f"wrote p.ply: {count} points" in out, out
    assert count > 0.9 * W * H and len(lines) - end - 1 == count
    z = [float(v.split()[2]) for v in lines[end + 1:]]
    # The floor is at z = 2 m; the pinhole model, without the lens's
    # distortion, puts its far corners deeper.
    assert 1.3 < min(z) and max(z) < 2.6, (min(z), max(z))


def check_depth_errors():
    # Malformed command lines are in test_args_cli.py. Filters reach the driver: an amplitude no pixel has leaves none valid.
    out = run("depth", "--filter", "min_amplitude=2000000000")
    assert re.search(r"valid +0\.0 %", out), out
    assert "does not decode into distances" in run("depth", rc=1, vcam="chip=E1,content=pattern,format=7")


def check_accuracy():
    before = set(os.listdir("."))
    out = run("accuracy", "-n", "4", "--scene", "wall:1.5", "--scene", "box:2:0.5", vcam="")
    header = "calibration mod MHz mean bias mm bias RMS mm noise mm invalid %"
    tables = out.split("scene ")[1:]
    assert len(tables) == 2, out
    for table in tables:
        lines = table.splitlines()
        assert " ".join(lines[1].split()) == header, lines[1]
        rows = {}
        for line in lines[2:6]:
            name, values = line[:16].strip(), [float(v) for v in line[16:].split()]
            assert len(values) == 5 and all(math.isfinite(v) for v in values), line
            rows[name] = values
        assert list(rows) == ["none", "factory", "factory, +10 C", "factory, 36 MHz"], rows
        for mhz, bias, rms, noise, invalid in rows.values():
            assert mhz > 0 and rms >= abs(bias) and noise >= 0 and 0 <= invalid <= 100, table
        # The camera's own calibration takes out what it was measured for.
        assert rows["factory"][2] < rows["none"][2], table
        assert (rows["none"][0], rows["factory, 36 MHz"][0]) == (12.0, 36.0), table
    # Each camera's calibration goes to a scratch folder, removed afterwards.
    assert set(os.listdir(".")) == before, set(os.listdir(".")) - before


def main():
    with tempfile.TemporaryDirectory() as d:
        os.chdir(d)
        check_depth_files()
        check_depth_errors()
        check_accuracy()
    print("depth CLI: ok")


if __name__ == "__main__":
    main()
