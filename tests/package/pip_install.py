"""Installs the Python binding with pip into a fresh virtual environment,
offline, and lists virtual cameras through a library installed elsewhere,
found by pkg-config and by the system's library search.

usage: pip_install.py BUILD_DIR SOURCE_DIR WORK_DIR LIBDIR
"""

import os
import pathlib
import shutil
import subprocess
import sys

SCRIPT = """
import vexil, sys
with vexil.Library("run.log", console_level=vexil.LogLevel.OFF):
    print("module", vexil.__file__)
    print("library", vexil.load_library().path)
    print("cameras", len(vexil.list_devices()))
"""


def run(cmd, **kw):
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=240, **kw)
    if out.returncode != 0:
        sys.exit(f"failed: {' '.join(map(str, cmd))}\n{out.stdout}\n{out.stderr}")
    return out.stdout


def main():
    build, source, work, libdir = (pathlib.Path(a) for a in sys.argv[1:5])
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    prefix = work / "prefix"
    for component in ("runtime", "dev"):
        run(["cmake", "--install", build, "--prefix", prefix, "--component", component])
    # A copy, so that pip's build folders stay out of the source tree.
    shutil.copytree(source / "python", work / "python",
                    ignore=shutil.ignore_patterns("tests", "build", "*.egg-info", "__pycache__"))
    venv = work / "venv"
    run([sys.executable, "-m", "venv", "--system-site-packages", venv])
    python = venv / "bin" / "python"
    run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index", "--no-deps", "./python"], cwd=work)

    rundir = work / "run"
    rundir.mkdir()
    base = {k: v for k, v in os.environ.items()
            if k not in ("VEXIL_LIBRARY", "PYTHONPATH", "PKG_CONFIG_PATH", "LD_LIBRARY_PATH")}
    base["VEXIL_VCAM"] = "2"
    routes = {
        "pkg-config": {"PKG_CONFIG_PATH": str(prefix / libdir / "pkgconfig")},
        "library search": {"LD_LIBRARY_PATH": str(prefix / libdir)},
    }
    for route, extra in routes.items():
        out = run([python, "-c", SCRIPT], cwd=rundir, env={**base, **extra})
        fields = dict(line.split(" ", 1) for line in out.splitlines())
        if not pathlib.Path(fields["module"]).is_relative_to(venv):
            sys.exit(f"{route}: vexil imported from {fields['module']}, not the virtual environment")
        if pathlib.Path(fields["library"]).name != "libvexil.so.1":
            sys.exit(f"{route}: loaded {fields['library']}")
        if route == "pkg-config" and not pathlib.Path(fields["library"]).resolve().is_relative_to(prefix.resolve()):
            sys.exit(f"{route}: loaded {fields['library']}, not the one under {prefix}")
        if fields["cameras"] != "2":
            sys.exit(f"{route}: {fields['cameras']} virtual cameras listed, 2 expected")
        print(f"{route}: {fields['library']}, {fields['cameras']} cameras")


if __name__ == "__main__":
    main()
