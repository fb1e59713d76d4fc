#!/usr/bin/env python3
"""End-to-end check of `vexil record` and `vexil replay-info`: a recording of
a virtual camera, read here with this script's own reader of the format in
docs/recording.md, replays through `vexil capture` byte for byte; a cut and a
damaged recording are reported as such; bad arguments give their exit codes.
Usage: test_record_cli.py PATH_TO_VEXIL"""
import os
import struct
import subprocess
import sys
import tempfile
import zlib

TOOL = os.path.abspath(sys.argv[1])


def run(*args, rc=0, vcam="chip=T0,fast"):
    env = dict(os.environ, VEXIL_VCAM=vcam)
    p = subprocess.run([TOOL, *args], capture_output=True, text=True, env=env)
    assert p.returncode == rc, f"{args}: rc {p.returncode}, expected {rc}\n{p.stdout}{p.stderr}"
    return p.stdout + p.stderr


def chunks(data):
    """(type, offset, payload) of every whole chunk with a good CRC."""
    assert data[:8] == b"VXREC\r\n\x1a", "magic"
    version, flags = struct.unpack_from("<HH", data, 8)
    assert version == 1, version
    at = 16
    while at + 12 <= len(data):
        kind, length = struct.unpack_from("<4sI", data, at)
        if at + 12 + length > len(data):
            break
        (crc,) = struct.unpack_from("<I", data, at + 8 + length)
        assert crc == zlib.crc32(data[at:at + 8 + length]), f"CRC of the chunk at {at}"
        yield kind.decode(), at, data[at + 8:at + 8 + length]
        at += 12 + length
        if kind == b"INDX":
            index_at, magic = struct.unpack_from("<Q8s", data, at)
            assert magic == b"VXRECEND" and index_at == at - 12 - length, "trailer"
            break


def frames(path):
    """Frame index and bytes of every frame (uncompressed recordings)."""
    out = []
    for kind, _, payload in chunks(open(path, "rb").read()):
        if kind != "FRAM":
            continue
        raw_info = payload[8:28]
        encoding, counters = payload[32], payload[33]
        (length,) = struct.unpack_from("<I", payload, 36)
        body = payload[40 + 4 * counters:]
        assert encoding == 0 and len(body) == length
        out.append((struct.unpack_from("<H", raw_info, 4)[0], body))
    return out


def main():
    with tempfile.TemporaryDirectory() as work:
        os.chdir(work)
        out = run("record", "a.vxr", "-n", "8", "--quiet")
        assert "recorded 8 frames" in out and "0 frames not recorded" in out, out
        recorded = frames("a.vxr")
        assert [i for i, _ in recorded] == list(range(recorded[0][0], recorded[0][0] + 8)), recorded
        kinds = [k for k, _, _ in chunks(open("a.vxr", "rb").read())]
        assert kinds[0] == "DEVC" and kinds[-1] == "INDX" and kinds.count("FRAM") == 8, kinds

        info = run("replay-info", "a.vxr")
        for want in ("state       complete", "product     VX660-T0-1.3.5", "frames      8 (4915200 bytes)",
                     "registers   256 of target 1 from 0", "0 not recorded"):
            assert want in info, f"{want!r} not in\n{info}"

        # The replay camera sends the recorded frames, in order.
        run("capture", "-n", "8", "--quiet", "--out", "raw.bin", vcam="replay=a.vxr,fast")
        assert open("raw.bin", "rb").read() == b"".join(b for _, b in recorded), "replayed frames"
        out = run("capture", "-n", "20", vcam="replay=a.vxr,loop,rate=200")
        seen = [int(line.split()[3]) for line in out.splitlines() if line.startswith("frame ")]
        assert seen == [recorded[k % 8][0] for k in range(20)], seen

        out = run("record", "c.vxr", "-n", "4", "--quiet", "--compress")
        assert "recorded 4 frames" in out, out
        assert "compressed frames" in run("replay-info", "c.vxr")
        run("capture", "-n", "4", "--quiet", "--out", "c.bin", vcam="replay=c.vxr,fast")
        assert len(open("c.bin", "rb").read()) == 4 * 614400

        # Cut inside the fifth frame: four frames remain.
        data = open("a.vxr", "rb").read()
        starts = [at for kind, at, _ in chunks(data) if kind == "FRAM"]
        open("cut.vxr", "wb").write(data[:starts[4] + 1000])
        info = run("replay-info", "cut.vxr")
        assert "state       truncated" in info and "frames      4 " in info, info
        run("capture", "-n", "4", "--quiet", "--out", "cut.bin", vcam="replay=cut.vxr,fast")
        assert open("cut.bin", "rb").read() == b"".join(b for _, b in recorded[:4])

        # A flipped bit in the third frame: two frames remain.
        bad = bytearray(data)
        bad[starts[2] + 5000] ^= 0x04
        open("bad.vxr", "wb").write(bad)
        info = run("replay-info", "bad.vxr")
        assert "state       damaged: CRC mismatch" in info and "frames      2 " in info, info

        # An EPC camera's recording carries its calibration files; they extract by name.
        run("record", "e.vxr", "-n", "2", "--quiet", vcam="chip=E1,fast")
        info = run("replay-info", "e.vxr")
        assert "calibration 3 files" in info and "chip config 0 bytes" not in info, info
        assert "  chipID=298" in info and "  rvk_ex_drnu_param_W200_C298_10.bin" in info, info
        os.mkdir("calib")
        assert "extracted 3 calibration files into calib" in run("replay-info", "e.vxr", "--extract", "calib")
        for name in os.listdir("calib"):
            assert open(os.path.join("calib", name), "rb").read() == open(name, "rb").read(), name
        assert "extracted 0 calibration files" in run("replay-info", "a.vxr", "--extract", "calib")
        run("replay-info", "e.vxr", "--extract", "no/such/dir", rc=1)

        # Across a reconnection: the camera counts its frames from 0 again, which is no loss.
        gone = "chip=T0,fps=100,size=32x30,fault=unplug:300ms@frame:20"
        out = run("record", "r.vxr", "-n", "40", "--quiet", "--reconnect", "5000", vcam=gone)
        assert "recorded 40 frames" in out and "reconnected" in out, out
        assert "0 missing by index" in run("replay-info", "r.vxr")

        open("junk.vxr", "wb").write(b"not a recording at all")
        assert "not a recording" in run("replay-info", "junk.vxr", rc=1)
        run("replay-info", "missing.vxr", rc=1)
        run("record", "no/such/dir/x.vxr", "-n", "1", rc=1)
        for args in (["record"], ["replay-info"], ["record", "x.vxr", "-n", "0"], ["replay-info", "a", "b"]):
            run(*args, rc=2)


if __name__ == "__main__":
    main()
