#!/usr/bin/python3
"""The real window under Xvfb and openbox, driven with xdotool as a person would.

Three names of one large document are added through the real file dialog, JPG and an
output folder are chosen, and "Start Saving Layers" is pressed. While the run goes on,
the window must keep painting (the progress bar's region differs from one screenshot
to the next, one second apart) and answer the window manager's _NET_WM_PING within a
second; a close request at a random moment must end the program within a second with
status 0, leaving no temporary file and only complete outputs. The window must also sit
in the middle of the screen with its frame.

usage: realwindow.py BIN_DIR CACHE_DIR   (exit 0 passed, 1 failed, 77 skipped)
MF_REAL_WINDOW_SEED fixes the random close moment.
"""

import ctypes
import os
import random
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77
SCREEN = (1024, 768)
# Client coordinates of the controls (the layout's twips / 15).
ADD_FILES = (136, 166)
LIST = (8, 42, 520, 105)
JPG = (124, 248)
FOLDER_BOX = (240, 304)
START = (268, 347)
BAR = (8, 370, 520, 27)
LAYERS, WIDTH, HEIGHT = 24, 4000, 3000
NAMES = 3  # one document under three names: a run long enough for a few screenshots
PING_EVERY, PING_LIMIT = 0.25, 1.0
SHOT_EVERY = 1.0
EXIT_LIMIT = 1.0
CLOSE_WINDOW = (3.0, 6.0)  # seconds after Start
DIALOG = "Add File(s) - Hold Ctrl to select multiple files"


class SetupError(Exception):
    """The test could not bring the window to the state it checks."""


def dies_with_us():
    """Children end with this script, even when a timeout kills it."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def until(condition, timeout, step=0.05):
    end = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() >= end:
            return value
        time.sleep(step)


class Results:
    def __init__(self):
        self.passed = self.failed = 0

    def check(self, ok, name, detail):
        print(f"{'PASS' if ok else 'FAIL'}: {name}: {detail}", flush=True)
        if ok:
            self.passed += 1
        else:
            self.failed += 1


class Screen:
    """One connection to the display: windows, properties, pictures, pings."""

    def __init__(self, name):
        from Xlib import X, display, error
        from Xlib.protocol import event

        self.X, self.error, self.event = X, error, event
        self.d = display.Display(name)
        self.d.set_error_handler(lambda *args: None)  # windows may go at any time
        self.root = self.d.screen().root
        # Qt answers a ping to the root window for whoever selects its structure events.
        self.root.change_attributes(event_mask=X.StructureNotifyMask)
        self.atoms = {}

    def atom(self, name):
        if name not in self.atoms:
            self.atoms[name] = self.d.intern_atom(name)
        return self.atoms[name]

    def prop(self, window, name):
        try:
            p = window.get_full_property(self.atom(name), self.X.AnyPropertyType)
        except self.error.XError:
            return None
        return p.value if p else None

    def window(self, wid):
        return self.d.create_resource_object("window", wid)

    def wm_running(self):
        return self.prop(self.root, "_NET_SUPPORTING_WM_CHECK") is not None

    def find(self, title, pid):
        for wid in self.prop(self.root, "_NET_CLIENT_LIST") or []:
            w = self.window(wid)
            name = self.prop(w, "_NET_WM_NAME")
            owner = self.prop(w, "_NET_WM_PID")
            if name is not None and bytes(name).decode() == title and owner and owner[0] == pid:
                return w
        return None

    def active(self):
        value = self.prop(self.root, "_NET_ACTIVE_WINDOW")
        return value[0] if value else None

    def outer(self, w):
        """The window with its frame: x, y, width, height on the screen."""
        g = w.get_geometry()
        at = w.translate_coords(self.root, 0, 0)
        left, right, top, bottom = self.prop(w, "_NET_FRAME_EXTENTS") or (0, 0, 0, 0)
        return (-at.x - left, -at.y - top, g.width + left + right, g.height + top + bottom)

    def picture(self, w, rect):
        x, y, width, height = rect
        try:
            return w.get_image(x, y, width, height, self.X.ZPixmap, 0xFFFFFFFF).data
        except self.error.XError:
            return None

    def ping(self, w, stamp):
        message = self.event.ClientMessage(
            window=w, client_type=self.atom("WM_PROTOCOLS"),
            data=(32, [self.atom("_NET_WM_PING"), stamp, w.id, 0, 0]))
        w.send_event(message, event_mask=0)
        self.d.flush()

    def pongs(self):
        """Timestamps of the ping answers that arrived."""
        stamps = []
        while self.d.pending_events():
            e = self.d.next_event()
            if (e.type == self.X.ClientMessage and e.client_type == self.atom("WM_PROTOCOLS")
                    and e.data[1][0] == self.atom("_NET_WM_PING")):
                stamps.append(e.data[1][1])
        return stamps

    def request_close(self, w):
        """What the frame's close button does: ask the window manager to close it."""
        mask = self.X.SubstructureRedirectMask | self.X.SubstructureNotifyMask
        message = self.event.ClientMessage(
            window=w, client_type=self.atom("_NET_CLOSE_WINDOW"), data=(32, [0, 2, 0, 0, 0]))
        self.root.send_event(message, event_mask=mask)
        self.d.flush()


def xdotool(display, *args):
    subprocess.run(["xdotool", *args], env=dict(os.environ, DISPLAY=display), check=True,
                   timeout=30, stdout=subprocess.DEVNULL)


def click(display, window, point):
    xdotool(display, "mousemove", "--window", str(window.id), str(point[0]), str(point[1]),
            "click", "1")


def large_document(bindir, cache, env):
    """The document under NAMES names, made once per make-large build."""
    make_large = os.path.join(bindir, "make-large")
    names = [os.path.join(cache, f"big-{i}.psd") for i in range(1, NAMES + 1)]
    if not all(os.path.exists(n) and os.path.getmtime(n) >= os.path.getmtime(make_large)
               for n in names):
        os.makedirs(cache, exist_ok=True)
        partial = os.path.join(cache, "big.psd.part")
        subprocess.run([make_large, partial, str(LAYERS), str(WIDTH), str(HEIGHT)], check=True,
                       timeout=120, stdout=subprocess.DEVNULL, env=env)
        for n in names:
            if os.path.exists(n):
                os.remove(n)
            os.link(partial, n)
        os.remove(partial)
    return names


def start_xvfb(logs):
    read, write = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write), "-screen", "0", f"{SCREEN[0]}x{SCREEN[1]}x24",
         "-nolisten", "tcp"], pass_fds=(write,), stdout=logs, stderr=logs,
        preexec_fn=dies_with_us)
    os.close(write)
    number = b""
    end = time.monotonic() + 15
    while not number.endswith(b"\n") and time.monotonic() < end and xvfb.poll() is None:
        if select.select([read], [], [], 0.2)[0]:
            chunk = os.read(read, 16)
            if not chunk:
                break
            number += chunk
    os.close(read)
    if not number.endswith(b"\n"):
        raise SetupError("Xvfb did not start")
    return xvfb, ":" + number.decode().strip()


def jpeg_complete(path):
    from PIL import Image
    try:
        with Image.open(path) as image:
            image.draft("RGB", (image.width // 8, image.height // 8))  # every byte still decoded
            image.load()
        return True
    except Exception:  # whatever stops the decoding: the file is not whole
        return False


def session(bindir, cache, work, results):
    logs = open(os.path.join(work, "x.log"), "w")
    processes = []
    try:
        # Settings, caches and Qt's own files of this run only; Qt's own file dialog.
        private = {name: os.path.join(work, name.lower())
                   for name in ("XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR")}
        for folder in private.values():
            os.makedirs(folder, mode=0o700)
        env = dict(os.environ, **private)
        for name in ("QT_QPA_PLATFORMTHEME", "QT_STYLE_OVERRIDE", "XDG_CURRENT_DESKTOP",
                     "DESKTOP_SESSION", "WAYLAND_DISPLAY"):
            env.pop(name, None)
        documents = large_document(bindir, cache, env)
        xvfb, display = start_xvfb(logs)
        processes.append(xvfb)
        env.update(DISPLAY=display, QT_QPA_PLATFORM="xcb")
        processes.append(subprocess.Popen(["openbox", "--sm-disable"], env=env, stdout=logs,
                                          stderr=logs, preexec_fn=dies_with_us))
        x = until(lambda: _connect(display), 10, 0.2)
        if not x or not until(x.wm_running, 10):
            raise SetupError("openbox did not take the display")

        out = os.path.join(work, "out")
        os.mkdir(out)
        app = subprocess.Popen([os.path.join(bindir, "marrowfield")], env=env, cwd=work,
                               stdout=logs, stderr=logs, preexec_fn=dies_with_us)
        processes.append(app)
        form = until(lambda: x.find("Marrowfield", app.pid), 20, 0.1)
        if not form:
            raise SetupError("the main window did not appear")

        # Centred with its frame, once the window manager has framed it.
        def offset():
            ox, oy, ow, oh = x.outer(form)
            return ox - (SCREEN[0] - ow) // 2, oy - (SCREEN[1] - oh) // 2

        until(lambda: max(map(abs, offset())) <= 1, 3)
        dx, dy = offset()
        results.check(max(abs(dx), abs(dy)) <= 1, "centred with its frame",
                      f"outer {x.outer(form)}, off centre by ({dx}, {dy}) px")

        # The documents through the real file dialog.
        empty_list = x.picture(form, LIST)
        click(display, form, ADD_FILES)
        dialog = until(lambda: x.find(DIALOG, app.pid), 10, 0.1)
        if not dialog or not until(lambda: x.active() == dialog.id, 5):
            raise SetupError("the file dialog did not come up")
        time.sleep(0.3)
        xdotool(display, "type", "--delay", "5", " ".join(f'"{d}"' for d in documents))
        xdotool(display, "key", "Return")
        if not until(lambda: x.picture(form, LIST) != empty_list, 5):
            raise SetupError("the documents did not reach the list")

        ini = os.path.join(private["XDG_CONFIG_HOME"], "Quorvane", "Quorvane.ini")

        def stored(line):
            def check():
                if not os.path.exists(ini):
                    return False
                with open(ini) as settings:
                    return line in settings.read().splitlines()
            return check

        click(display, form, JPG)
        click(display, form, FOLDER_BOX)
        xdotool(display, "key", "ctrl+a")
        xdotool(display, "type", "--delay", "5", out + "/")
        if not until(stored("Option=2"), 5) or not until(stored(f"Folder={out}/"), 5):
            raise SetupError("JPG and the output folder were not taken")

        seed = int(os.environ.get("MF_REAL_WINDOW_SEED", random.randrange(1 << 30)))
        close_after = random.Random(seed).uniform(*CLOSE_WINDOW)
        print(f"seed {seed}: close request {close_after:.2f} s after Start", flush=True)
        x.pongs()
        click(display, form, START)
        started = time.monotonic()

        shots, pings, answers = [], {}, {}
        next_shot, next_ping, stamp = started + SHOT_EVERY, started, 0x5A000000
        while time.monotonic() < started + close_after and app.poll() is None:
            now = time.monotonic()
            if now >= next_ping:
                stamp += 1
                pings[stamp] = now
                x.ping(form, stamp)
                next_ping += PING_EVERY
            if now >= next_shot:
                shots.append(x.picture(form, BAR))
                next_shot += SHOT_EVERY
            for s in x.pongs():
                answers.setdefault(s, time.monotonic())
            time.sleep(0.01)
        closing = time.monotonic()
        written = [n for n in os.listdir(out) if n.endswith(".jpg")]
        if app.poll() is not None or not written:
            raise SetupError(f"the run was not going at the close request ({len(written)} "
                             f"outputs, program {'ended' if app.poll() is not None else 'running'})")

        changes = sum(a != b for a, b in zip(shots, shots[1:]))
        results.check(len(shots) >= 2 and changes == len(shots) - 1,
                      "window painted during the run",
                      f"the progress bar's region changed {changes} times between "
                      f"{len(shots)} screenshots one second apart "
                      f"({len(written)} layers written meanwhile)")

        # A ping still unanswered at the close counts from its sending to the close.
        delays = [answers.get(s, closing) - sent for s, sent in pings.items()]
        late = [d for d in delays if d > PING_LIMIT]
        results.check(not late, "_NET_WM_PING answered",
                      f"{len(pings)} pings, {len(late)} not answered within {PING_LIMIT} s, "
                      f"slowest {max(delays, default=0):.2f} s")

        x.request_close(form)
        killed = False
        try:
            app.wait(timeout=EXIT_LIMIT)
        except subprocess.TimeoutExpired:
            try:
                app.wait(timeout=30)
            except subprocess.TimeoutExpired:
                app.kill()
                app.wait()
                killed = True
        took = time.monotonic() - closing
        results.check(not killed and took <= EXIT_LIMIT and app.returncode == 0,
                      "close request ends the program",
                      "still running 30 s later: killed" if killed else
                      f"ended {took:.2f} s after the request with status {app.returncode}")

        names = os.listdir(out)
        temporaries = [n for n in names if n.startswith(".mf-")]
        outputs = sorted(n for n in names if n.endswith(".jpg"))
        broken = [n for n in outputs if not jpeg_complete(os.path.join(out, n))]
        results.check(not temporaries and not broken and outputs, "outputs after the close",
                      f"{len(outputs)} JPEG files, {len(broken)} incomplete {broken[:3]}, "
                      f"temporary files left: {temporaries}")
    finally:
        for p in reversed(processes):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        logs.close()


def _connect(display):
    from Xlib import error
    try:
        return Screen(display)
    except (error.DisplayError, error.ConnectionClosedError, OSError):
        return None


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    bindir, cache = map(os.path.abspath, sys.argv[1:3])
    missing = [tool for tool in ("Xvfb", "openbox", "xdotool") if not shutil.which(tool)]
    for module, package in (("Xlib", "python3-xlib"), ("PIL", "python3-pil")):
        try:
            __import__(module)
        except ImportError:
            missing.append(package)
    if missing:
        print(f"SKIP: the real window test needs {', '.join(missing)} "
              "(see tools/debian-packages.txt)")
        return SKIP
    for program in ("marrowfield", "make-large"):
        if not os.access(os.path.join(bindir, program), os.X_OK):
            print(f"FAIL: {program} is not built in {bindir}")
            return 1
    results = Results()
    began = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="mf_real_window_") as work:
        try:
            session(bindir, cache, work, results)
        except (SetupError, subprocess.SubprocessError, OSError) as e:
            results.check(False, "setting up the window", str(e))
        log = os.path.join(work, "x.log")
        if results.failed and os.path.exists(log):
            print(open(log).read()[-3000:])
    print(f"took {time.monotonic() - began:.1f} s")
    print(f"{results.passed} passed, {results.failed} failed")
    return 1 if results.failed else 0


if __name__ == "__main__":
    sys.exit(main())
