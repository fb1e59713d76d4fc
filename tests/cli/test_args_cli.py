#!/usr/bin/env python3
"""The command line of `vexil`: every command (found through the help texts,
so new ones are covered too) answers --help with exit 0 and does nothing
else; malformed invocations exit 2 with a usage line before any camera is
reached; what cannot be done exits 1 with a message, without hanging.
Usage: test_args_cli.py PATH_TO_VEXIL [--sanitized]"""
import os
import resource
import subprocess
import sys
import tempfile

TOOL = os.path.abspath(sys.argv[1])
SANITIZED = "--sanitized" in sys.argv[2:]


def run(*args, vcam="chip=T0", limit_as=None, timeout=60):
    env = dict(os.environ, VEXIL_VCAM=vcam)
    pre = None
    if limit_as is not None:
        pre = lambda: resource.setrlimit(resource.RLIMIT_AS, (limit_as, limit_as))
    return subprocess.run([TOOL, *args], capture_output=True, text=True, env=env, timeout=timeout, preexec_fn=pre)


def expect(p, rc, args, out=None, err=None):
    text = f"{args}: rc {p.returncode}, expected {rc}\n{p.stdout}{p.stderr}"
    assert p.returncode == rc, text
    assert out is None or out in p.stdout, text
    assert err is None or err in p.stderr, text


def commands(path=()):
    """Every command path below `path`, from the Subcommands section of its help."""
    p = run(*path, "--help")
    assert p.returncode == 0, f"{path} --help: {p.returncode}\n{p.stderr}"
    lines = p.stdout.splitlines()
    if "Subcommands:" not in lines:
        return [path]
    found = []
    for line in lines[lines.index("Subcommands:") + 1:]:
        if not line.startswith("  "):
            break
        found += commands(path + (line.split()[0],))
    return found


def check_help():
    every = commands()
    names = {" ".join(c) for c in every}
    for known in ("version", "list", "info", "param get", "param set", "reg read", "reg write", "capture",
                  "depth", "accuracy", "frame info", "frame convert", "frame synth", "data download", "data upload", "firmware upgrade"):
        assert known in names, (known, sorted(names))
    groups = {c[:i] for c in every for i in range(1, len(c))}
    with tempfile.TemporaryDirectory() as d:
        os.chdir(d)
        for path in [()] + sorted(groups) + every:
            for flag in ("--help", "-h"):
                p = run(*path, flag, vcam="")
                expect(p, 0, path + (flag,), out="usage: vexil" + "".join(" " + w for w in path))
        assert os.listdir(d) == [], f"--help left files: {os.listdir(d)}"


# Each is refused by the parser or before the camera is reached; with no
# camera at all, a command that went on would end with 1, not 2.
MALFORMED = [
    [], ["bogus"], ["list", "extra"], ["version", "--bogus"], ["--log", "", "version"], ["frame"], ["frame", "bogus"],
    ["info", "--device", ""], ["info", "--device"], ["info", "--device", "1"], ["info", "--device", "1:256"],
    ["info", "--device", "a:b"], ["info", "--device", "-1:2"], ["info", "--device", "1:2:3"],
    ["capture", "-n", "0"], ["capture", "-n", "x"], ["capture", "-n", "1e3"], ["capture", "-n", "1000000001"],
    ["capture", "--seconds", "-1"], ["capture", "--seconds", "604801"], ["capture", "extra"],
    ["capture", "--reconnect", "0"], ["capture", "--reconnect", "3600001"],
    ["depth", "-n", "0"], ["depth", "--filter", "shutter"], ["depth", "--filter", "hdr=1"],
    ["depth", "--filter", "min_amplitude"], ["depth", "--filter", "min_amplitude=-1"], ["depth", "--range", "2:1"],
    ["depth", "--png"], ["accuracy", "-n", "1"], ["accuracy", "-n", "65"], ["accuracy", "--scene"],
    ["param"], ["param", "get"], ["param", "get", "256"], ["param", "get", "-1"], ["param", "get", "0x"],
    ["param", "set", "13"], ["param", "set", "13", "65536"], ["param", "set", "0", "256"],
    ["param", "set", "12", "4294967296"], ["param", "set", "13", "1", "--as", "u32"], ["param", "set", "268", "1"],
    ["param", "set", "1", "x", "--as", "u9"], ["param", "set", "1", "abc", "--as", "hex"],
    ["param", "set", "1", "zz", "--as", "hex"], ["param", "set", "1", "a" * 19, "--as", "text"],
    ["param", "set", "20", "-1"], ["param", "set", "20", " 5"],
    ["reg", "read"], ["reg", "read", "0", "0"], ["reg", "read", "0", "65536"], ["reg", "read", "--target", "256", "0"],
    ["reg", "read", "0x80000000"], ["reg", "read", "010x"], ["reg", "write", "0"],
    ["reg", "write", "0", "0x100000000"], ["reg", "write", "0", "-1"],
    ["frame", "info"], ["frame", "info", "a.vx", "b.vx"], ["frame", "synth"],
    ["frame", "synth", "x.vx", "--width", "4294967297"], ["frame", "synth", "x.vx", "--height", "0"],
    ["frame", "convert", "a.vx"], ["frame", "convert", "a.vx", "b.txt"],
    ["frame", "convert", "a.vx", "b.png", "--range", "2:1"], ["frame", "convert", "a.vx", "b.png", "--range", "1:2:3"],
    ["frame", "convert", "a.vx", "b.ply", "--intrinsics", "1,2,3"],
    ["data", "download", "f", "--type", "1"], ["data", "download", "f", "--type", "1", "--version", "65536"],
    ["data", "upload", "--type", "256"], ["data", "upload", "--type", "1", "--out", ""],
    ["firmware", "upgrade", "f", "--type", "1", "--version", "1", "--device", ""],
]


def check_malformed():
    with tempfile.TemporaryDirectory() as d:
        os.chdir(d)
        for args in MALFORMED:
            p = run(*args, vcam="")
            expect(p, 2, args, err="usage: vexil")
        assert not os.path.exists("x.vx") and not os.path.exists("b.png")


def check_failures(work):
    os.chdir(work)
    fifo = os.path.join(work, "fifo")
    os.mkfifo(fifo)
    expect(run("--log", os.path.join(work, "missing", "x.log"), "version"), 1, "log in a missing folder",
           err="cannot write the log file")
    expect(run("--log", fifo, "version", timeout=20), 1, "log into a FIFO", err="cannot write the log file")
    expect(run("--log", work, "version"), 1, "log is a folder", err="cannot write the log file")

    with open("short.vx", "wb") as f:  # one whole frame and a piece of the next
        f.write(b"VX_DIST,U16,4,4\n" + b"\x10\x00" * 16 + b"\0" * 10)
    expect(run("frame", "info", "short.vx"), 1, "truncated", out="1 frame(s), 10 trailing bytes", err="truncated")
    with open("u8.vx", "wb") as f:
        f.write(b"VX_DIST,U8,4,4\n" + b"\0" * 16)
    with open("text.vx", "wb") as f:
        f.write(b"hello\n")
    with open("noline.vx", "wb") as f:
        f.write(b"VX_DIST,F32,4,4")
    for name, why in (("u8.vx", "unsupported"), ("text.vx", "not a frame file"), ("noline.vx", "not a frame file"),
                      ("missing.vx", "No such file"), (fifo, "not a regular file"), (work, "not a regular file")):
        for sub in (["info", name], ["convert", name, "out.png"]):
            expect(run("frame", *sub, timeout=20), 1, sub, err=why)

    # A silent stream, and a camera that refuses to stop streaming.
    expect(run("capture", "-n", "3", vcam="chip=T0,fault=silence@frame:1"), 1, "silent stream", err="no frame for")
    expect(run("capture", "-n", "2", "--out", os.path.join(work, "missing", "f.raw")), 1, "unwritable --out",
           err="cannot write")
    # Commands count from the camera's making: opening reads four parameters
    # in two chunks of two phases, the start reads the frame rate (two) and
    # starts, so the stop is command 7.
    p = run("capture", "-n", "2", vcam="chip=T0,fault=fail:refused@cmd:7")
    expect(p, 1, "failed stop", err="did not stop")
    assert "2 frames in" in p.stdout, p.stdout
    # The health of the capture, once a second: plain lines when standard
    # error is no terminal.
    p = run("capture", "--seconds", "3", "--quiet", vcam="chip=T0,fps=30,size=32x30")
    expect(p, 0, "health lines", err="| delivered ")
    lines = [l for l in p.stderr.splitlines() if "| delivered " in l]
    assert len(lines) >= 2 and "\r" not in p.stderr and "connection 1" in lines[-1], p.stderr
    # A camera off the bus for 300 ms at frame 20: without --reconnect the
    # capture ends there, with it the tool goes on with the returned camera.
    gone = "chip=T0,fps=100,size=32x30,fault=unplug:300ms@frame:20"
    expect(run("capture", "-n", "60", "--quiet", vcam=gone), 1, "unplugged", err="VEXIL_ERR_CAP_UNKNOWN")
    p = run("capture", "-n", "60", "--quiet", "--reconnect", "5000", vcam=gone)
    expect(p, 0, "unplugged, reconnecting", err="reconnected (connection 2)")
    assert "60 frames in" in p.stdout, p.stdout

    # Every camera is listed, and --device reaches past the sixteenth.
    p = run("list", vcam="64")
    expect(p, 0, "list of 64")
    assert len(p.stdout.splitlines()) == 65 and p.stdout.splitlines()[-1].split()[:3] == ["63", "1", "64"], p.stdout
    expect(run("info", "--device", "1:40", vcam="64"), 0, "info 1:40", out="bus 1, port 40")
    expect(run("info", "--device", "1:65", vcam="64"), 1, "info 1:65", err="no camera at bus 1, port 65")


def check_large_sparse_file(work):
    # 2 GB of 4096 x 4096 frames: read one at a time, they fit an address
    # space that all of them at once would not.
    path = os.path.join(work, "large.vx")
    header = b"VX_DIST,U16,4096,4096\n"
    with open(path, "wb") as f:
        f.write(header)
        f.truncate(len(header) + 64 * 4096 * 4096 * 2)
    p = run("frame", "info", path, limit_as=1 << 30, timeout=300)
    expect(p, 0, "large sparse file", out="64 frame(s)")
    os.remove(path)


def main():
    check_help()
    check_malformed()
    with tempfile.TemporaryDirectory() as work:
        check_failures(work)
        if not SANITIZED:  # a sanitizer's shadow memory does not fit a limited address space
            check_large_sparse_file(work)
    print("argument CLI: ok")


if __name__ == "__main__":
    main()
