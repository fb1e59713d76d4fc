"""End-to-end check of `vexil view` in headless Chromium.

Starts the viewer on an in-process virtual camera, opens the page in
Chromium (driven over its DevTools pipe), waits for frames, checks the
depth canvas in a screenshot, sets the integration time from the page and
reads it back from the camera, runs a second page alongside and closes it,
and checks the HTTP errors of bad requests.

usage: test_view_browser.py VEXIL_TOOL [--screenshot OUT.png]
Without Chromium only the HTTP checks run, and the script exits 77 (skipped).
"""

import base64
import json
import os
import pathlib
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

TOOL = None
SCREENSHOT_OUT = None
SKIP = 77
NO_CHROMIUM = "Chromium is not installed (Debian package chromium; scripts/setup.sh installs it)"


def chromium_path():
    for name in ("chromium", "chromium-browser"):
        path = shutil.which(name)
        if path:
            return path
    return None


def wait_for(what, check, timeout=30.0, step=0.1):
    """Polls `check` until it returns something true; fails after `timeout` s."""
    end = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(step)


class Browser:
    """Headless Chromium driven through --remote-debugging-pipe."""

    def __init__(self, profile):
        cmd_r, self._cmd_w = os.pipe()
        self._out_r, out_w = os.pipe()
        flags = ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", f"--user-data-dir={profile}",
                 "--remote-debugging-pipe", "--window-size=1400,1000",
                 # WebGL for the point cloud on the software renderer.
                 "--use-angle=swiftshader", "--enable-unsafe-swiftshader"]
        if os.geteuid() == 0:
            flags.append("--no-sandbox")

        def pipes_at_3_and_4():
            a, b = os.dup(cmd_r), os.dup(out_w)
            os.dup2(a, 3)
            os.dup2(b, 4)

        self.proc = subprocess.Popen([chromium_path(), *flags, "about:blank"], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     preexec_fn=pipes_at_3_and_4, pass_fds=(3, 4))
        os.close(cmd_r)
        os.close(out_w)
        self._next_id = 0
        self._answers = {}
        self._cv = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        buf = b""
        while True:
            chunk = os.read(self._out_r, 1 << 16)
            if not chunk:
                break
            buf += chunk
            while b"\0" in buf:
                msg, buf = buf.split(b"\0", 1)
                data = json.loads(msg)
                if "id" in data:
                    with self._cv:
                        self._answers[data["id"]] = data
                        self._cv.notify_all()
        with self._cv:
            self._answers[None] = {"error": {"message": "Chromium closed its pipe"}}
            self._cv.notify_all()

    def call(self, method, params=None, session=None, timeout=30.0):
        with self._cv:
            self._next_id += 1
            mid = self._next_id
        msg = {"id": mid, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        os.write(self._cmd_w, json.dumps(msg).encode() + b"\0")
        with self._cv:
            if not self._cv.wait_for(lambda: mid in self._answers or None in self._answers, timeout):
                raise AssertionError(f"Chromium did not answer {method}")
            answer = self._answers.pop(mid, None) or self._answers[None]
        if "error" in answer:
            raise AssertionError(f"{method}: {answer['error']}")
        return answer["result"]

    def open(self, url):
        target = self.call("Target.createTarget", {"url": url})["targetId"]
        session = self.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        return Page(self, target, session)

    def close(self):
        try:
            self.call("Browser.close", timeout=10)
        except AssertionError:
            pass
        try:
            self.proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=15)
        os.close(self._cmd_w)


class Page:
    def __init__(self, browser, target, session):
        self.browser, self.target, self.session = browser, target, session

    def eval(self, expression):
        result = self.browser.call("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                        "awaitPromise": True}, self.session)
        if "exceptionDetails" in result:
            raise AssertionError(f"page error: {result['exceptionDetails']}")
        return result["result"].get("value")

    def frames(self):
        return self.eval("window.vexilView ? window.vexilView.frames : 0") or 0

    def screenshot(self, clip=None, whole_page=False):
        params = {"format": "png", "captureBeyondViewport": whole_page}
        if clip:
            params["clip"] = {**clip, "scale": 1}
        return base64.b64decode(self.browser.call("Page.captureScreenshot", params, self.session)["data"])

    def close(self):
        self.browser.call("Target.closeTarget", {"targetId": self.target})


class ViewerCase(unittest.TestCase):
    """Runs `vexil view` on the virtual camera SETTING for the tests of the class."""

    SETTING = "chip=T0"

    @classmethod
    def setUpClass(cls):
        cls.work = pathlib.Path(tempfile.mkdtemp(prefix="vexil-view-"))
        env = dict(os.environ, VEXIL_VCAM=cls.SETTING)
        cls.stderr = open(cls.work / "stderr.txt", "w+")
        cls.server = subprocess.Popen([TOOL, "--log", str(cls.work / "view.log"), "view", "--port", "0"],
                                      stdout=subprocess.PIPE, stderr=cls.stderr, text=True, env=env,
                                      cwd=cls.work)
        ready, _, _ = select.select([cls.server.stdout], [], [], 20)
        line = cls.server.stdout.readline() if ready else ""
        if not line.startswith("vexil view: http://"):
            cls.server.kill()
            raise AssertionError(f"vexil view did not start: {line!r} {cls.server_errors()}")
        cls.url = line.split()[2]
        cls.browser = Browser(cls.work / "profile") if chromium_path() else None

    @classmethod
    def server_errors(cls):
        cls.stderr.seek(0)
        return cls.stderr.read()

    @classmethod
    def tearDownClass(cls):
        if cls.browser:
            cls.browser.close()
        if cls.server.poll() is None:
            cls.server.kill()
            cls.server.wait(timeout=15)
        cls.stderr.close()
        shutil.rmtree(cls.work, ignore_errors=True)

    def open_page(self):
        if self.browser is None:
            self.skipTest(NO_CHROMIUM)
        return self.browser.open(self.url)

    def http(self, path, method="GET"):
        req = urllib.request.Request(self.url + path, method=method, data=b"" if method == "POST" else None)
        try:
            with urllib.request.urlopen(req, timeout=10) as r:
                return r.status, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    def state(self):
        return json.loads(self.http("api/state")[1])


class UndecodedCamera(ViewerCase):
    """Frames of a format the EPC driver does not decode (the counter pattern): the page claims nothing more."""

    SETTING = "chip=E1,content=pattern,format=7"

    def test_frames_arrive_and_the_page_says_what_is_missing(self):
        wait_for("frames from the camera", lambda: self.state()["health"]["frames_taken"] >= 3)
        status, message = self.http("api/frame?after=0")
        self.assertEqual(status, 200)
        self.assertEqual(message[:4], b"VXV1")
        width, height, flags = struct.unpack_from("<HHI", message, 16)
        decodes = self.state()["decodes"]
        # Whatever the driver offers is shown, and nothing else is claimed.
        self.assertEqual(bool(flags & 1), decodes["depth"])
        self.assertEqual(bool(flags & 2), decodes["gray"] or decodes["raw"])
        self.assertEqual(width > 0, decodes["described"])
        if not decodes["depth"]:
            status, body = self.http("api/save?kind=ply")
            self.assertEqual(status, 409, body)
        if self.browser:
            page = self.open_page()
            wait_for("a frame on the page", lambda: page.frames() >= 1)
            self.assertEqual(page.eval("window.vexilView.shown"),
                             {"described": decodes["described"], "depth": decodes["depth"],
                              "gray": decodes["gray"] or decodes["raw"]})
            page.close()


class DecodedEpcCamera(ViewerCase):
    """An E1 camera looking down at a box on the floor: the page shows its decoded depth, gray and points."""

    SETTING = "chip=E1,scene=box:2:0.5"

    def test_depth_canvas_shows_the_box_on_the_floor(self):
        wait_for("a decoded frame", lambda: self.state()["decodes"]["depth"])
        # The colour scale spans the decoded distances (from the page's own
        # distance download), so the check holds whatever offset they carry.
        status, body = self.http("api/save?kind=frame")
        self.assertEqual(status, 200, body)
        header, data = body.split(b"\n", 1)
        self.assertEqual(header, b"VX_DIST,F32,320,240")
        dist = sorted(d for d in struct.unpack(f"<{320 * 240}f", data[:4 * 320 * 240]) if 0 < d < 60)
        self.assertGreater(len(dist), 0.9 * 320 * 240)
        lo, hi = (float(f"{v:.3f}") for v in (max(0.0, dist[0] - 0.05), dist[-1] + 0.05))
        self.assertEqual(self.http(f"api/set?name=range&value={lo:.3f}:{hi:.3f}", "POST")[0], 200)
        page = self.open_page()
        wait_for("a frame on the page in the new range", lambda: page.eval(
            f"(document.getElementById('colorbar-ticks') || {{}}).textContent?.startsWith('{lo:.2f} m')"))
        self.assertEqual(page.eval("window.vexilView.shown"), {"described": True, "depth": True, "gray": True})
        self.assertEqual(page.eval("document.getElementById('gray-title').firstChild.textContent"), "Gray ")
        # The range reads as it was set, not as its single-precision value.
        wait_for("the range under the depth image", lambda: page.eval(
            "document.getElementById('depth-note').textContent") == f"colours from {lo!r} to {hi!r} m")
        seen = page.eval("""(() => {
            const px = (id, x, y) => Array.from(document.getElementById(id).getContext('2d')
                                                .getImageData(x, y, 1, 1).data.slice(0, 3));
            const g = document.getElementById('gray').getContext('2d').getImageData(0, 0, 320, 240).data;
            const levels = new Set();
            for (let i = 0; i < g.length; i += 4) levels.add(g[i]);
            return {top: px('depth', 160, 110), floor: px('depth', 6, 6), levels: levels.size,
                    topGray: px('gray', 160, 110)[0], floorGray: px('gray', 6, 6)[0]};
          })()""")
        # The cube's top is the nearest thing in view: the red end of the
        # scale; the floor's far corner is near its blue end.
        r, g, b = seen["top"]
        self.assertTrue(r > 150 and b < 60, seen)
        r, g, b = seen["floor"]
        self.assertTrue(r < 60 and b > 100, seen)
        self.assertTrue(seen["levels"] > 10 and seen["topGray"] > seen["floorGray"], seen)
        status, body = self.http("api/save?kind=ply")
        self.assertEqual(status, 200, body)
        self.assertGreater(int(body.split(b"element vertex ")[1].split()[0]), 0.9 * 320 * 240)
        page.close()


class ViewerInBrowser(ViewerCase):
    def test_1_page_shows_the_depth_image(self):
        page = self.open_page()
        wait_for("three frames on the page", lambda: page.frames() >= 3)
        rect = page.eval("(() => { const r = document.getElementById('depth').getBoundingClientRect();"
                         " return {x: r.x, y: r.y, width: r.width, height: r.height}; })()")
        self.assertGreater(rect["width"], 100)
        shot = base64.b64encode(page.screenshot(rect)).decode("ascii")
        # The browser decodes the screenshot of the canvas for us.
        seen = page.eval(f"""new Promise((done, fail) => {{
            const img = new Image();
            img.onload = () => {{
              const c = document.createElement('canvas');
              c.width = img.width; c.height = img.height;
              const ctx = c.getContext('2d');
              ctx.drawImage(img, 0, 0);
              const d = ctx.getImageData(0, 0, c.width, c.height).data;
              const colours = new Set();
              let lit = 0;
              for (let i = 0; i < d.length; i += 4) {{
                colours.add((d[i] << 16) | (d[i + 1] << 8) | d[i + 2]);
                if (Math.max(d[i], d[i + 1], d[i + 2]) > 24) ++lit;
              }}
              done({{pixels: d.length / 4, lit, colours: colours.size}});
            }};
            img.onerror = () => fail(new Error('screenshot does not decode'));
            img.src = 'data:image/png;base64,{shot}';
          }})""")
        # The virtual camera's distances vary from pixel to pixel: a drawn
        # frame is lit everywhere and shows many colours of the map.
        self.assertGreater(seen["pixels"], 100 * 100)
        self.assertGreater(seen["lit"], 0.9 * seen["pixels"], f"the depth canvas is mostly black: {seen}")
        self.assertGreater(seen["colours"], 50, f"the depth canvas shows few colours: {seen}")
        # The page measures each frame's latency from the server's age header.
        self.assertGreater(page.eval("window.vexilView.latencyMs") or 0, 0)
        # The library's health record reaches the page: the viewer's takes
        # have a measured latency, and the panel shows it.
        library = wait_for("a measured latency",
                           lambda: (lambda l: l if l["latency_median_us"] >= 0 else None)(self.state()["health"]["library"]))
        self.assertTrue(library["available"])
        self.assertEqual(library["connection"], 1)
        self.assertGreaterEqual(library["latency_worst_us"], library["latency_median_us"])
        self.assertGreater(library["frames_delivered"], 0)
        self.assertGreater(library["bytes_per_second"], 0)
        wait_for("the latency on the page",
                 lambda: "latency in the library" in page.eval("document.getElementById('health').textContent"))
        bar = page.eval("document.getElementById('colorbar-ticks').textContent")
        self.assertIn("0.00 m", bar)
        self.assertIn("4.00 m", bar)
        if SCREENSHOT_OUT:
            wait_for("the state on the page", lambda: page.eval("!!window.vexilView.state"))
            time.sleep(1.2)  # one more state poll, so the frame rate is filled in
            pathlib.Path(SCREENSHOT_OUT).write_bytes(page.screenshot(whole_page=True))
        page.close()

    def test_2_integration_time_set_on_the_page_reaches_the_camera(self):
        page = self.open_page()
        wait_for("a frame on the page", lambda: page.frames() >= 1)
        for value, status in (("432", 200), ("70000", 400), ("611", 200)):
            page.eval(f"window.vexilView.lastSet = null; document.getElementById('intg').value = '{value}';"
                      "document.getElementById('intg-apply').click()")
            answer = wait_for(f"the answer to integration time {value}",
                              lambda: page.eval("window.vexilView.lastSet"))
            self.assertEqual(answer["status"], status, answer)
            if status == 200:
                # The viewer reads the parameter back from the camera.
                wait_for(f"integration time {value} on the camera",
                         lambda: self.state()["controls"]["intg_time"]["value"] == int(value))
            else:
                self.assertIn("65535", page.eval("document.getElementById('msg').textContent"))
        # Controls the camera does not offer are disabled on the page.
        self.assertTrue(page.eval("document.getElementById('modf').disabled"))
        self.assertTrue(page.eval("document.getElementById('f-hdr').disabled"))
        page.close()

    def test_3_a_second_page_runs_alongside_and_closing_it_stops_nothing(self):
        first = self.open_page()
        wait_for("frames on the first page", lambda: first.frames() >= 3)
        second = self.browser.open(self.url)
        wait_for("frames on the second page", lambda: second.frames() >= 3)
        before = first.frames()
        wait_for("more frames on the first page", lambda: first.frames() >= before + 3)
        second.close()
        before = first.frames()
        wait_for("frames on the first page after the second closed", lambda: first.frames() >= before + 3)
        self.assertTrue(self.state()["capturing"])
        first.close()

    def test_4_bad_requests_get_clear_errors(self):
        cases = [
            ("nope", "GET", 404, b"no such page"),
            ("api/set", "GET", 405, b"use POST"),
            ("api/set?name=intg_time", "POST", 400, b"name and value"),
            ("api/set?name=intg_time&value=-1", "POST", 400, b"0 to 65535"),
            ("api/set?name=intg_time&value=12abc", "POST", 400, b"0 to 65535"),
            # The camera itself refuses a frame rate of 0, as it would an application's.
            ("api/set?name=frame_rate&value=0", "POST", 422, b"refused frame rate 0"),
            ("api/set?name=shutter&value=1", "POST", 404, b"no control named"),
            ("api/set?name=mod_freq&value=12", "POST", 409, b"modulation frequency"),
            ("api/set?name=filter.hdr&value=on", "POST", 409, b"takes no filters"),
            ("api/set?name=range&value=3:1", "POST", 400, b"MIN:MAX"),
            ("api/set?name=capture&value=pause", "POST", 400, b"start or stop"),
            ("api/frame?after=x", "GET", 400, b"sequence number"),
            ("api/save?kind=jpeg", "GET", 400, b"frame, png or ply"),
        ]
        for path, method, status, text in cases:
            with self.subTest(path=path):
                got, body = self.http(path, method)
                self.assertEqual(got, status, body)
                self.assertIn(text, body)
        # The saves give what they name.
        for kind, head in (("frame", b"VX_DIST,F32,320,240\n"), ("png", b"\x89PNG"), ("ply", b"ply\n")):
            got, body = self.http(f"api/save?kind={kind}")
            self.assertEqual(got, 200)
            self.assertTrue(body.startswith(head), body[:40])

    def test_4_command_line_errors(self):
        port = self.url.rsplit(":", 1)[1].strip("/")
        env = dict(os.environ, VEXIL_VCAM=self.SETTING)
        for args, rc, text in ((["--port", "70000"], 2, "--port: 70000 is out of range"),
                               (["--port", port], 1, "cannot listen"), (["--bind"], 2, "usage: vexil view")):
            with self.subTest(args=args):
                p = subprocess.run([TOOL, "--log", str(self.work / "cli.log"), "view", *args], env=env,
                                   capture_output=True, text=True, timeout=60, cwd=self.work)
                self.assertEqual(p.returncode, rc, p.stderr)
                self.assertIn(text, p.stderr)

    def test_5_stop_and_start_from_the_page(self):
        page = self.open_page()
        wait_for("a frame on the page", lambda: page.frames() >= 1)
        page.eval("document.getElementById('capture').click()")
        wait_for("capture stopped", lambda: not self.state()["capturing"])
        wait_for("the start button", lambda: page.eval("document.getElementById('capture').textContent") == "Start")
        page.eval("document.getElementById('capture').click()")
        wait_for("capture running again", lambda: self.state()["capturing"])
        before = page.frames()
        wait_for("frames after the restart", lambda: page.frames() >= before + 2)
        page.close()

    def test_6_terminating_the_viewer_ends_it_cleanly(self):
        self.server.send_signal(signal.SIGTERM)
        self.assertEqual(self.server.wait(timeout=20), 0, self.server_errors())


def main():
    global TOOL, SCREENSHOT_OUT
    args = sys.argv[1:]
    if "--screenshot" in args:
        i = args.index("--screenshot")
        SCREENSHOT_OUT = args[i + 1]
        del args[i:i + 2]
    TOOL = os.path.abspath(args[0])
    result = unittest.main(argv=[sys.argv[0], "-v"], exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    if result.skipped:
        # The HTTP checks ran; the browser's did not.
        print(f"SKIPPED: the browser checks: {NO_CHROMIUM}")
        sys.exit(SKIP)


if __name__ == "__main__":
    main()
