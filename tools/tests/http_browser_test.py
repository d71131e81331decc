#!/usr/bin/env python3
"""The gateway's page in a real browser.

Makes a small media library (a WebM video made with ffmpeg and a SubRip
subtitle beside it), serves it with `orva3 serve`, puts `orva3 http` in
front, and drives headless Chromium over the DevTools protocol: load the
top-level page, filter it with the search box, click into the video's
folder, start the video from its link, check from the page that currentTime
advances and that the subtitle track has its cues, seek to the middle, see
`seeked` and playback carry on, and keep a screenshot.

usage: http_browser_test.py ORVA3 SCREENSHOT.png
Exit 0 when every check passes, 1 when one fails, 77 (skipped) when
Chromium or ffmpeg is not installed. Only 127.0.0.1 is ever contacted.
"""

import base64
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request

SKIP = 77
DEADLINE = time.monotonic() + 60  # the whole run, set-up included


def left():
    return DEADLINE - time.monotonic()


def fail(message):
    raise SystemExit("http_browser_test: FAILED: " + message)


def find_chromium():
    for name in ("/usr/bin/chromium", "chromium", "chromium-browser"):
        path = shutil.which(name)
        if path:
            return path
    return None


def make_library(root):
    videos = os.path.join(root, "Videos")
    os.makedirs(videos)
    os.makedirs(os.path.join(root, "Music"))
    with open(os.path.join(root, "readme.txt"), "w") as f:
        f.write("A library for the browser test.\n")
    clip = os.path.join(videos, "clip.webm")
    subprocess.run(
        ["ffmpeg", "-hide_banner", "-loglevel", "error", "-y",
         "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=12",
         "-f", "lavfi", "-i", "sine=frequency=440:duration=12",
         "-c:v", "libvpx", "-b:v", "400k", "-deadline", "realtime", "-cpu-used", "8",
         "-g", "25", "-c:a", "libopus", "-b:a", "48k", "-shortest", clip],
        check=True, timeout=max(5, left()))
    with open(os.path.join(videos, "clip.en.srt"), "w") as f:
        f.write("1\n00:00:00,000 --> 00:00:30,000\nA test pattern & a <i>tone</i>\n\n")
    with open(os.path.join(videos, "clip.fr.ass"), "w") as f:
        f.write("[Script Info]\nTitle: not for a <track>\n")
    return os.path.getsize(clip)


def first_line(proc, pattern):
    """The first stdout line of proc that contains pattern."""
    while left() > 0:
        line = proc.stdout.readline()
        if not line:
            break
        if pattern in line:
            return line.strip()
    fail("no line with %r from %s" % (pattern, proc.args))


class DevTools:
    """A DevTools protocol session over a WebSocket (RFC 6455, text frames)."""

    def __init__(self, ws_url):
        assert ws_url.startswith("ws://127.0.0.1:")
        hostport, path = ws_url[len("ws://"):].split("/", 1)
        host, port = hostport.split(":")
        self.sock = socket.create_connection((host, int(port)), timeout=max(1, left()))
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET /%s HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
                           % (path, hostport, key)).encode())
        reply = b""
        while b"\r\n\r\n" not in reply:
            chunk = self.sock.recv(4096)
            if not chunk:
                fail("DevTools closed the upgrade")
            reply += chunk
        if b" 101 " not in reply.split(b"\r\n", 1)[0]:
            fail("DevTools refused the upgrade: %r" % reply[:200])
        self.buf = reply.split(b"\r\n\r\n", 1)[1]
        self.next_id = 0

    def _recv_exact(self, n):
        while len(self.buf) < n:
            self.sock.settimeout(max(0.1, left()))
            chunk = self.sock.recv(1 << 16)
            if not chunk:
                fail("DevTools connection closed")
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def _recv_message(self):
        data = b""
        while True:
            b0, b1 = self._recv_exact(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack(">H", self._recv_exact(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self._recv_exact(8))[0]
            data += self._recv_exact(n)
            if b0 & 0x80:
                return data.decode()

    def call(self, method, **params):
        self.next_id += 1
        payload = json.dumps({"id": self.next_id, "method": method, "params": params}).encode()
        header = bytes([0x81])
        if len(payload) < 126:
            header += bytes([0x80 | len(payload)])
        elif len(payload) < 65536:
            header += bytes([0x80 | 126]) + struct.pack(">H", len(payload))
        else:
            header += bytes([0x80 | 127]) + struct.pack(">Q", len(payload))
        mask = os.urandom(4)
        self.sock.sendall(header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))
        while left() > 0:
            msg = json.loads(self._recv_message())
            if msg.get("id") == self.next_id:
                if "error" in msg:
                    fail("%s: %s" % (method, msg["error"]))
                return msg["result"]
        fail("timed out in " + method)

    def evaluate(self, expression, gesture=False):
        r = self.call("Runtime.evaluate", expression=expression, awaitPromise=True, returnByValue=True,
                      userGesture=gesture, timeout=int(max(1, left()) * 1000))
        if "exceptionDetails" in r:
            fail("script failed: %s" % json.dumps(r["exceptionDetails"])[:500])
        return r["result"].get("value")

    def wait_for(self, expression, what):
        while left() > 0:
            try:
                if self.evaluate(expression):
                    return
            except SystemExit:
                pass  # the page is between documents
            time.sleep(0.05)
        fail("timed out waiting for " + what)


# Run in the page: start the video from its link, watch it play, seek to
# the middle, watch it carry on. Resolves with what it saw.
PLAY_SCRIPT = r"""
new Promise((resolve, reject) => {
  const fail = (why) => reject(new Error(why + ' (' + JSON.stringify(seen) + ')'));
  const seen = {};
  const link = document.querySelector('a[data-play][href="/f/Videos/clip.webm"]');
  if (!link) return fail('no play link for the clip');
  link.click();
  const media = document.getElementById('media');
  if (!media || media.tagName !== 'VIDEO') return fail('the link did not make a video element');
  const until = (test, ms, why) => new Promise((ok, no) => {
    const t0 = performance.now();
    const tick = () => {
      if (media.error) return no(new Error('media error ' + media.error.code + ': ' + media.error.message));
      if (test()) return ok();
      if (performance.now() - t0 > ms) return no(new Error('timed out: ' + why + ' at ' + media.currentTime));
      setTimeout(tick, 50);
    };
    tick();
  });
  until(() => media.currentTime > 1.0, 15000, 'currentTime past 1 s')
    .then(() => {
      seen.started = media.currentTime;
      seen.duration = media.duration;
      seen.page_title = document.title;
      seen.player_visible = !document.getElementById('player').hidden;
      seen.playing_row = document.querySelector('tr.playing a').textContent;
      const track = media.querySelector('track');
      seen.track = track ? { src: track.getAttribute('src'), lang: track.srclang } : null;
      seen.tracks = media.querySelectorAll('track').length;
      seen.downloads = Array.from(document.querySelectorAll('#other-subtitles a'))
                            .map((a) => a.getAttribute('href'));
      return until(() => media.textTracks.length > 0 && media.textTracks[0].cues &&
                         media.textTracks[0].cues.length > 0, 5000, 'subtitle cues');
    })
    .then(() => {
      seen.cue = media.textTracks[0].cues[0].text;
      seen.middle = media.duration / 2;
      const seeked = new Promise((ok) => media.addEventListener('seeked', ok, { once: true }));
      media.currentTime = seen.middle;
      return Promise.race([seeked, new Promise((_, no) => setTimeout(() => no(new Error('no seeked event')), 10000))]);
    })
    .then(() => {
      seen.seeked_at = media.currentTime;
      return until(() => media.currentTime > seen.middle + 0.5, 10000, 'playback after the seek');
    })
    .then(() => {
      seen.after_seek = media.currentTime;
      seen.paused = media.paused;
      resolve(JSON.stringify(seen));
    })
    .catch((e) => fail(e.message));
})
"""


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    orva3, screenshot = sys.argv[1], sys.argv[2]
    chromium = find_chromium()
    missing = [name for name, path in (("chromium", chromium), ("ffmpeg", shutil.which("ffmpeg"))) if not path]
    if missing:
        print("http_browser_test: SKIPPED: %s not installed (scripts/setup.sh installs it)" % " and ".join(missing))
        return SKIP

    work = tempfile.mkdtemp(prefix="orva3-browser-")
    procs = []
    try:
        root = os.path.join(work, "library")
        clip_size = make_library(root)
        serve = subprocess.Popen([orva3, "serve", "--port", "0", root], stdout=subprocess.PIPE, text=True)
        procs.append(serve)
        port = first_line(serve, "serving").rsplit(":", 1)[1].split()[0]
        log = open(os.path.join(work, "http.log"), "w")
        gateway = subprocess.Popen([orva3, "http", "--listen", "127.0.0.1:0", "--log", "127.0.0.1:" + port],
                                   stdout=subprocess.PIPE, stderr=log, text=True)
        procs.append(gateway)
        page = first_line(gateway, "http gateway").rsplit(" ", 1)[1]
        if not page.startswith("http://127.0.0.1:"):
            fail("unexpected page address " + page)

        profile = os.path.join(work, "profile")
        flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--user-data-dir=" + profile, "--remote-debugging-address=127.0.0.1",
                 "--remote-debugging-port=0", "--autoplay-policy=no-user-gesture-required", "--mute-audio",
                 "--window-size=1024,768"]
        if os.geteuid() == 0:
            flags.append("--no-sandbox")
        browser = subprocess.Popen([chromium] + flags + ["about:blank"], stdout=subprocess.DEVNULL,
                                   stderr=open(os.path.join(work, "chromium.log"), "w"))
        procs.append(browser)
        active = os.path.join(profile, "DevToolsActivePort")
        while not os.path.exists(active) or len(open(active).read().split()) < 2:
            if left() <= 0 or browser.poll() is not None:
                fail("Chromium did not open its DevTools port; see " + os.path.join(work, "chromium.log"))
            time.sleep(0.05)
        devtools_port = open(active).read().split()[0]
        with urllib.request.urlopen("http://127.0.0.1:%s/json/list" % devtools_port, timeout=10) as r:
            targets = json.load(r)
        tab = DevTools(next(t for t in targets if t["type"] == "page")["webSocketDebuggerUrl"])
        tab.call("Page.enable")

        tab.call("Page.navigate", url=page)
        tab.wait_for("document.readyState === 'complete' && location.pathname === '/' && "
                     "!!document.querySelector('a[href=\"/b/Videos/\"]')", "the top-level page")
        # The search box hides what does not match, and shows it all again.
        shown = tab.evaluate("""(() => {
            const s = document.getElementById('search');
            const visible = () => Array.from(document.querySelectorAll('#entries tbody tr'))
                                       .filter((r) => !r.hidden).map((r) => r.dataset.name);
            s.value = 'VID'; s.dispatchEvent(new Event('input'));
            const filtered = visible();
            s.value = ''; s.dispatchEvent(new Event('input'));
            return JSON.stringify({filtered: filtered, all: visible()});
        })()""")
        shown = json.loads(shown)
        if shown["filtered"] != ["Videos"] or len(shown["all"]) != 3:
            fail("search box: %r" % shown)

        tab.evaluate("document.querySelector('a[href=\"/b/Videos/\"]').click(); true", gesture=True)
        tab.wait_for("document.readyState === 'complete' && location.pathname === '/b/Videos/'", "the Videos folder")
        crumbs = tab.evaluate("document.querySelector('nav.crumbs').textContent")
        if crumbs != "Library/Videos":
            fail("breadcrumbs read %r" % crumbs)

        seen = json.loads(tab.evaluate(PLAY_SCRIPT, gesture=True))
        checks = [
            ("playback started", seen["started"] > 1.0),
            ("the duration is the clip's", 11 < seen["duration"] < 13),
            ("the player is shown", seen["player_visible"]),
            ("the row is marked", seen["playing_row"] == "clip.webm"),
            ("a subtitle track", seen["track"] == {"src": "/v/Videos/clip.en.srt", "lang": "en"}),
            ("one track, the other subtitle a download", seen["tracks"] == 1 and
             seen["downloads"] == ["/f/Videos/clip.fr.ass"]),
            ("its cue, converted", seen["cue"] == "A test pattern &amp; a <i>tone</i>"),
            ("seeked to the middle", abs(seen["seeked_at"] - seen["middle"]) < 1.0),
            ("playing on after the seek", seen["after_seek"] > seen["middle"] + 0.5 and not seen["paused"]),
        ]
        shot = tab.call("Page.captureScreenshot", format="png", captureBeyondViewport=True)
        os.makedirs(os.path.dirname(os.path.abspath(screenshot)), exist_ok=True)
        with open(screenshot, "wb") as f:
            f.write(base64.b64decode(shot["data"]))
        try:
            tab.call("Browser.close")
        except SystemExit:
            pass
        log.flush()
        requests = open(os.path.join(work, "http.log")).read()
        checks.append(("the video was read in ranges", " GET \"/f/Videos/clip.webm\" 206 " in requests))
        print("http_browser_test: saw %s" % json.dumps(seen))
        print("http_browser_test: clip %d bytes; gateway log:\n%s" % (clip_size, requests.rstrip()))
        print("http_browser_test: screenshot in %s" % screenshot)
        bad = [name for name, ok in checks if not ok]
        if bad:
            fail(", ".join(bad))
        print("http_browser_test: PASSED (%d checks, %.1f s)" % (len(checks), 60 - left()))
        return 0
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
