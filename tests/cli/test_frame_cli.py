#!/usr/bin/env python3
"""End-to-end check of `vexil frame`: synth writes a distance file, info
describes it, convert makes a PNG that decodes to the right colours and a PLY
with one vertex per usable pixel. Usage: test_frame_cli.py PATH_TO_VEXIL"""
import os
import subprocess
import sys
import tempfile

from pngread import png_pixels

TOOL = os.path.abspath(sys.argv[1])
W, H = 160, 120


def run(*args, rc=0):
    p = subprocess.run([TOOL, *args], capture_output=True, text=True)
    assert p.returncode == rc, f"{args}: rc {p.returncode}, expected {rc}\n{p.stdout}{p.stderr}"
    return p.stdout


def main():
    with tempfile.TemporaryDirectory() as d:
        os.chdir(d)
        run("frame", "synth", "scene.vx", "--width", str(W), "--height", str(H))
        assert os.path.getsize("scene.vx") == len(f"VX_DIST,F32,{W},{H}\n") + W * H * 4

        info = run("frame", "info", "scene.vx")
        assert f"header: VX_DIST,F32,{W},{H}" in info, info
        assert "1 frame(s)" in info and "max:    65.3000 m" in info, info
        valid = int(info.split("valid:")[1].split()[0])
        dead = max(1, W // 40) * max(1, H // 30)
        assert valid == W * H - dead, info

        run("frame", "convert", "scene.vx", "scene.png", "--range", "0.5:4.5")
        w, h, rows = png_pixels("scene.png")
        assert (w, h) == (W, H)
        pixel = lambda x, y: tuple(rows[y][3 * x:3 * x + 3])
        assert pixel(0, 0) == (0, 0, 0), "no-signal corner is black"
        r, g, b = pixel(W // 2, H // 2)  # the sphere, 0.8 m: near the red end
        assert r > 200 and b == 0, (r, g, b)
        r, g, b = pixel(W - 1, H - 1)  # the plane's far corner, 4 m: near the blue end
        assert b > 100 and r == 0, (r, g, b)

        run("frame", "convert", "scene.vx", "scene.ply")
        lines = open("scene.ply").read().splitlines()
        end = lines.index("end_header")
        assert lines[0] == "ply" and lines[1] == "format ascii 1.0"
        assert f"element vertex {valid}" in lines[:end]
        assert [l for l in lines[:end] if l.startswith("property")] == [
            "property float x", "property float y", "property float z",
            "property uchar red", "property uchar green", "property uchar blue"]
        vertices = lines[end + 1:]
        assert len(vertices) == valid
        assert all(len(v.split()) == 6 for v in vertices)
        z = [float(v.split()[2]) for v in vertices]
        assert 0.7 < min(z) and max(z) < 4.1, (min(z), max(z))

        run("frame", "convert", "scene.vx", "cam.ply", "--intrinsics", "80,60,160,160")
        assert f"element vertex {valid}" in open("cam.ply").read()

        # Bad input is refused without a crash.
        open("lying.vx", "wb").write(b"VX_DIST,F32,100000,100000\n" + b"\0" * 16)
        run("frame", "info", "lying.vx", rc=1)
        open("short.vx", "wb").write(b"VX_DIST,U16,4,4\n" + b"\0" * 10)
        run("frame", "convert", "short.vx", "short.png", rc=1)
        run("frame", "info", "missing.vx", rc=1)
        run("frame", "convert", "scene.vx", "scene.txt", rc=2)
        run("frame", "convert", "scene.vx", "x.png", "--range", "1:2:3", rc=2)
        run("frame", "synth", "big.vx", "--width", "0", rc=2)
    print("frame CLI: ok")


if __name__ == "__main__":
    main()
