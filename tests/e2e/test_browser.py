"""The mixer page in a real browser: the launcher opens it through the desktop's default
browser, a Chromium under Xvfb, which records the capture device that earshot makes on a real
sound server while a real player plays a tone."""

import os
import shutil
import signal
import subprocess
import sys
import time
import unittest

import harness
import test_pulse
from desktop import Desktop
from harness import Workspace, read, wait_for

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
except ImportError:
    webdriver = None

CHROMIUM = shutil.which("chromium")
CHROMEDRIVER = shutil.which("chromedriver")
MPV = shutil.which("mpv")
ARTIFACTS = os.path.join(harness.BUILD, "test-artifacts")
FAKE_EARSHOT = os.path.join(harness.HERE, "..", "server", "fake_earshot.py")
sys.path.insert(0, os.path.join(harness.HERE, "..", "..", "server"))
import app  # noqa: E402  (the reference server's bounds and texts; nothing runs on import)
LOUD = -30.0  # dBFS: a level the meter must pass for a tone to count as heard
WAIT = 60  # seconds; generous, for a loaded two-core machine

# The default-browser entry's program: starts Chromium as a process group of its own (the test
# ends it by that id), says which, and stays its parent.
STARTER = """#!{python}
import os, subprocess, sys
# Not the launcher's streams: whoever reads those waits for their end.
log = os.open({log!r}, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
for fd in (1, 2):
    os.dup2(log, fd)
child = subprocess.Popen({argv!r} + sys.argv[1:], start_new_session=True,
                         stdin=subprocess.DEVNULL)
with open({pidfile!r} + ".part", "w") as f:
    f.write(str(child.pid))
os.rename({pidfile!r} + ".part", {pidfile!r})
sys.exit(child.wait())
"""

# Watches one source from the page itself: when Capture is pressed, when the capture's reply
# is shown, and when the meter first shows a level above LOUD.
WATCH = """
const item = document.querySelector(`li[data-key="${arguments[0]}"]`);
const meter = item.querySelector(".meter");
window.qmTimes = {pressed: null, replied: null, heard: null};
new MutationObserver(() => {
  if (window.qmTimes.replied === null && item.querySelector(".reply").textContent)
    window.qmTimes.replied = performance.now();
}).observe(item.querySelector(".reply"), {childList: true, characterData: true, subtree: true});
item.querySelector("button").addEventListener("click", () => {
  if (window.qmTimes.pressed === null) window.qmTimes.pressed = performance.now();
}, {capture: true});
new MutationObserver(() => {
  if (window.qmTimes.heard === null && Number(meter.dataset.level) > arguments[1])
    window.qmTimes.heard = performance.now();
}).observe(meter, {attributes: true, attributeFilter: ["data-level"]});
"""

# Plays a tone from the page's own process into the output device labelled arguments[0], as
# the mixer plays its mix into the reply's "output"; calls back with the device's id.
PLAY_INTO = """
const [label, frequency, done] = arguments;
navigator.mediaDevices.enumerateDevices().then(async (devices) => {
  const out = devices.find((d) => d.kind === "audiooutput" && d.label === label);
  if (!out) return done(null);
  const context = new AudioContext();
  await context.setSinkId(out.deviceId);
  const tone = new OscillatorNode(context, {frequency});
  const gain = new GainNode(context, {gain: 0.8});
  tone.connect(gain).connect(context.destination);
  tone.start();
  await context.resume();
  window.qmOwnOutput = context;
  done(out.deviceId);
}, (e) => done(null));
"""

TONE_TAB = ("data:text/html,<title>tone</title><button id=play onclick=\"const c=new "
            "AudioContext();const o=new OscillatorNode(c,{frequency:%d});o.connect(new "
            "GainNode(c,{gain:0.5})).connect(c.destination);o.start();\">play</button>")


def chromium_argv(profile):
    argv = [CHROMIUM, "--user-data-dir=" + profile, "--remote-debugging-port=0",
            "--use-fake-ui-for-media-stream", "--disable-gpu", "--no-first-run",
            "--no-default-browser-check", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", "--disable-quic",
            "--no-proxy-server", "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
            "--password-store=basic", "--disable-dev-shm-usage", "--window-position=0,0",
            "--window-size=1000,700"]
    if os.geteuid() == 0:
        argv.append("--no-sandbox")
    return argv


def have_browser():
    return all((webdriver, CHROMIUM, CHROMEDRIVER, MPV, test_pulse.have_pulseaudio(),
                shutil.which("Xvfb")))


class Browser:
    """The launcher in normal mode on a private desktop, its page opened in Chromium through a
    private default-browser entry, with the sound server's environment; Selenium drives that
    Chromium through its debugging port."""

    def __init__(self, test, server, earshot=harness.EARSHOT, extra_env=None):
        self.test = test
        self.desktop = Desktop(test, Workspace(test))
        self.ws = Workspace(test)
        self.pidfile = self.ws.path("chromium.pid")
        self.profile = self.ws.path("chromium-profile")
        self.log = self.ws.path("chromium.log")
        starter = self.ws.path("start-chromium.py")
        with open(starter, "w") as f:
            f.write(STARTER.format(python=sys.executable, log=self.log, pidfile=self.pidfile,
                                   argv=chromium_argv(self.profile)))
        os.chmod(starter, 0o755)
        self.record, xdg = self.ws.url_handler(then=starter)
        sound = {name: server.env[name] for name in ("PULSE_SERVER", "XDG_RUNTIME_DIR")}
        env = self.ws.env(**dict(xdg, **self.desktop.env, **sound, **(extra_env or {})))
        self.launcher = subprocess.Popen([self.ws.bundle(earshot=earshot)], env=env,
                                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE, text=True)
        test.addCleanup(harness.stop, self.launcher)
        test.addCleanup(self.stop_chromium)
        port = wait_for(self.devtools_port, WAIT, 0.1)
        test.assertTrue(port, "Chromium did not start: %s %s" % (read(self.record),
                                                                  read(self.log)[-2000:]))
        options = webdriver.ChromeOptions()
        options.debugger_address = "127.0.0.1:%d" % port
        self.driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
        test.addCleanup(self.driver.quit)
        self.driver.set_script_timeout(WAIT)
        self.page = wait_for(self.page_handle, WAIT, 0.2)
        test.assertTrue(self.page, "the launcher's page did not open")
        self.driver.switch_to.window(self.page)

    def devtools_port(self):
        # The port, then the browser's path: both lines there means the file is whole.
        lines = read(os.path.join(self.profile, "DevToolsActivePort")).splitlines()
        return int(lines[0]) if len(lines) >= 2 and lines[0].isdigit() else None

    def page_handle(self):
        opened = read(self.record).splitlines()
        for handle in self.driver.window_handles:
            self.driver.switch_to.window(handle)
            if opened and self.driver.current_url == opened[0]:
                return handle
        return None

    def stop_chromium(self):
        pid = int(read(self.pidfile) or 0)
        if pid:
            try:
                os.killpg(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def chromium_pids(self):
        """Chromium's processes: its own process group."""
        pgid = int(read(self.pidfile) or 0)
        pids = set()
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    if os.getpgid(int(entry)) == pgid:
                        pids.add(int(entry))
                except ProcessLookupError:
                    pass
        return pids

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def item(self, key):
        return self.driver.find_element(By.CSS_SELECTOR, 'li[data-key="%s"]' % key)

    def source_key(self, wanted):
        """The key of the first listed source for which `wanted(key, label)` holds, pressing
        Refresh until one is listed."""
        def find():
            for key, label in self.js("return [...document.querySelectorAll('#sources li')]"
                                      ".map((li) => [li.dataset.key, li.textContent]);"):
                if wanted(key, label):
                    return key
            self.driver.find_element(By.ID, "refresh").click()
            return None
        key = wait_for(find, WAIT, 0.5)
        self.test.assertTrue(key, "the source is not listed on the page: %s" % self.js(
            "return document.body.innerText;"))
        return key

    def press(self, key):
        self.item(key).find_element(By.TAG_NAME, "button").click()

    def meter(self, key):
        """(level, peak hold, peak frequency or None) read from the source's meter."""
        data = self.js("const m = arguments[0].querySelector('.meter');"
                       "return m.hidden ? null : [m.dataset.level, m.dataset.peak,"
                       " m.dataset.frequency];", self.item(key))
        if not data or data[0] is None:
            return None
        return float(data[0]), float(data[1]), float(data[2]) if data[2] else None

    def hears(self, key, frequency, within=5.0, timeout=WAIT):
        """The meter once it shows a level above LOUD at `frequency` (give or take `within`
        Hz), else the last reading."""
        last = []

        def tone():
            reading = self.meter(key)
            last[:] = [reading]
            return reading and reading[0] > LOUD and reading[2] is not None and \
                abs(reading[2] - frequency) <= within and reading
        return wait_for(tone, timeout, 0.1) or last[0]

    def reply(self, key):
        return self.item(key).find_element(By.CLASS_NAME, "reply")

    def quit(self):
        self.launcher.send_signal(signal.SIGTERM)
        out, err = self.launcher.communicate(timeout=WAIT)
        self.test.assertEqual((out, err, self.launcher.returncode), ("", "", 0))


def recordings(server):
    """The record streams of programs (a module's own streams go with the module)."""
    return [e for e in server.pactl_list("source-outputs") if e.get("client") is not None]


def leftovers(server):
    """What earshot or the page left on the sound server: earshot's objects, record streams."""
    return server.leftovers() + ["record stream %s" % e["index"] for e in recordings(server)]


def playing(server):
    """Where each program's stream plays: (stream, its process, its sink)."""
    sinks = {e["index"]: e["name"] for e in server.pactl_list("sinks")}
    return [(e["index"], e["properties"].get("application.process.id"), sinks.get(e["sink"]))
            for e in server.pactl_list("sink-inputs") if e.get("client") is not None]


def recording_sources(server):
    """The descriptions of the sources that programs record from."""
    names = {e["index"]: e["description"] for e in server.pactl_list("sources")}
    return [names.get(e["source"]) for e in recordings(server)]


@unittest.skipUnless(have_browser(), "chromium, chromium-driver, python3-selenium, mpv, "
                     "PulseAudio or Xvfb are not installed")
class BrowserTest(test_pulse.PulseTestCase):
    """The whole flow, as a user has it."""

    def player(self, frequency):
        mpv = self.server.start([MPV, "--no-config", "--no-terminal", "--no-video", "--ao=pulse",
                                 "--loop-file=inf", "--volume=100",
                                 "av://lavfi:sine=frequency=%d:sample_rate=48000" % frequency],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        self.addCleanup(harness.stop, mpv)
        self.assertTrue(wait_for(lambda: "mpv (%d)" % mpv.pid in
                                 [e["label"] for e in self.listing()], WAIT, 0.2),
                        "mpv is not listed")
        return mpv

    def test_the_page_hears_the_capture_and_stop_leaves_nothing(self):
        mpv = self.player(440)
        browser = Browser(self, self.server)
        key = browser.source_key(lambda k, label: label.startswith("mpv (%d)" % mpv.pid))
        browser.js(WATCH, key, LOUD)
        browser.press(key)
        reading = browser.hears(key, 440)
        self.assertTrue(reading and reading[0] > LOUD, "the tone is not heard: %r, %s" % (
            reading, browser.reply(key).text))
        self.assertGreaterEqual(reading[1], reading[0], "the peak hold is below the level")
        times = browser.js("return window.qmTimes;")
        sys.stderr.write("time to hear on %s: %.0f ms (the reply after %.0f ms)\n" % (
            self.server_class.__name__, times["heard"] - times["pressed"],
            times["replied"] - times["pressed"]))

        # The page reads the capture device, and nothing else.
        reply = browser.reply(key).text
        device = reply.split("input: ", 1)[1].split(", output:", 1)[0]
        self.assertRegex(device, r"^Quillmere Input [0-9A-F]{8}$")
        self.assertEqual(set(recording_sources(self.server)), {device})
        self.assertEqual(browser.item(key).find_element(By.TAG_NAME, "button").text, "Stop")
        # Settled: the analyser's window holds the tone alone.
        self.assertTrue(browser.hears(key, 440, within=0.5))
        os.makedirs(ARTIFACTS, exist_ok=True)
        browser.driver.find_element(By.TAG_NAME, "html").screenshot(
            os.path.join(ARTIFACTS, "page-meter.png"))

        # A refresh keeps the capture on the page, meter and Stop.
        browser.driver.find_element(By.ID, "refresh").click()
        self.assertTrue(wait_for(lambda: browser.driver.find_element(By.ID, "refresh")
                                 .is_enabled(), WAIT, 0.1))
        self.assertTrue(browser.hears(key, 440))
        self.assertEqual(browser.item(key).find_element(By.TAG_NAME, "button").text, "Stop")

        browser.press(key)
        self.assertTrue(wait_for(lambda: leftovers(self.server) == [], WAIT, 0.2),
                        leftovers(self.server))
        self.assertIsNone(browser.meter(key))
        speakers = self.server.sink_index("speakers")
        self.assertTrue(wait_for(lambda: [self.server.sink_inputs().get(s) for s in
                                          self.streams_of(mpv.pid)] == [speakers], WAIT, 0.2))
        browser.quit()

    def captured_browser(self):
        """The page's own Chromium as the captured app, a second tab playing a 660 Hz tone:
        the browser and the source's key once the page hears the tab."""
        browser = Browser(self, self.server)
        driver = browser.driver
        driver.switch_to.new_window("tab")
        driver.get(TONE_TAB % 660)
        driver.find_element(By.ID, "play").click()
        driver.switch_to.window(browser.page)
        pids = browser.chromium_pids()
        key = browser.source_key(lambda k, label: k.startswith("app:") and
                                 int(k.rsplit(":", 1)[1]) in pids)
        browser.press(key)
        reading = browser.hears(key, 660)
        self.assertTrue(reading and reading[0] > LOUD, "the tab is not heard: %r, %s" % (
            reading, browser.reply(key).text))
        return browser, key

    def stop(self, browser, key):
        browser.press(key)
        self.assertTrue(wait_for(lambda: leftovers(self.server) == [], WAIT, 0.2),
                        leftovers(self.server))
        browser.quit()

    def test_a_captured_browser_is_heard_by_its_own_page(self):
        browser, key = self.captured_browser()
        self.stop(browser, key)

    # A stream that plays into one of earshot's capture devices never goes into a tap, or the
    # mixer would hear itself.
    def test_the_pages_own_output_stays_out_of_its_capture(self):
        # The page plays into the reply's "output", as the mixer plays its mix: that reaches
        # the speakers and never comes back into the capture.
        browser, key = self.captured_browser()
        output = browser.reply(key).text.split("output: ", 1)[1]
        self.assertTrue(browser.driver.execute_async_script(PLAY_INTO, output, 1000),
                        "the page cannot play into %r" % output)
        self.assertTrue(test_pulse.heard(self.server, "speakers.monitor", 1000),
                        "the page's own output does not reach the speakers: %s" % playing(
                            self.server))
        # Louder than the tab: fed back, it would be the strongest frequency.
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline:
            reading = browser.meter(key)
            self.assertTrue(reading and reading[2] is not None and abs(reading[2] - 660) <= 5,
                            "the capture carries the page's own output: %r" % (reading,))
            time.sleep(0.1)
        browser.js("window.qmOwnOutput.close();")
        self.stop(browser, key)


@unittest.skipUnless(have_browser() and test_pulse.have_pipewire(),
                     "the browser tools or PipeWire are not installed")
class PipeWireBrowserTest(BrowserTest):
    server_class = test_pulse.PipeWireServer


@unittest.skipUnless(have_browser(), "chromium, chromium-driver, python3-selenium, mpv, "
                     "PulseAudio or Xvfb are not installed")
class PageTest(test_pulse.PulseTestCase):
    """The page's other paths, on one server."""

    def test_a_device_source_is_opened_by_its_name_and_stop_closes_it(self):
        browser = Browser(self, self.server)
        key = browser.source_key(lambda k, label: label.startswith("Studio "))
        browser.press(key)
        self.assertTrue(wait_for(lambda: recording_sources(self.server) == ["Studio"], WAIT,
                                 0.2), recording_sources(self.server))
        self.assertEqual(browser.reply(key).text, "input: Studio, output: Speakers")
        # A null source: silence, and no frequency to speak of.
        self.assertTrue(wait_for(lambda: browser.meter(key) == (float("-inf"),) * 2 + (None,),
                                 WAIT, 0.2), browser.meter(key))
        browser.press(key)
        self.assertTrue(wait_for(lambda: recordings(self.server) == [], WAIT, 0.2))
        self.assertIsNone(browser.meter(key))
        self.assertEqual(browser.item(key).find_element(By.TAG_NAME, "button").text, "Capture")
        # A second press captures again (a device source has no capture to release).
        browser.press(key)
        self.assertTrue(wait_for(lambda: recording_sources(self.server) == ["Studio"], WAIT,
                                 0.2), recording_sources(self.server))
        browser.quit()

    @harness.requires_other_user
    def test_the_key_is_in_no_process_s_arguments_and_the_capture_cap_is_shown(self):
        released = os.path.join(Workspace(self).root, "released")
        browser = Browser(self, self.server, earshot=FAKE_EARSHOT,
                          extra_env={"FAKE_EARSHOT_RELEASED": released})
        # The page is open at the keyed address, which reached the browser through the
        # redirect page.
        address = read(browser.record).splitlines()[0]
        self.assertEqual(browser.driver.current_url, address)
        self.assertTrue(read(browser.record + ".given").startswith(("file:", "/")))
        key = address.split("?key=", 1)[1]
        seen = harness.arguments_seen_by_another_user()
        self.assertTrue(browser.chromium_pids() & seen.keys(), "Chromium's arguments unseen")
        self.assertEqual({pid: args for pid, args in seen.items() if key in args}, {})

        # The cap of live captures, reached from the page itself; one more press shows why.
        source = browser.source_key(lambda k, label: k == "app:87:512")
        held = browser.driver.execute_async_script(
            "const [count, source, done] = arguments;"
            "Promise.all(Array.from({length: count}, () => post('/api/capture', {source})))"
            "  .then((replies) => done(replies.map((r) => r.id || r.error)));",
            app.MAX_CAPTURES, source)
        self.assertEqual(len(set(held)), app.MAX_CAPTURES, held)
        browser.press(source)
        self.assertTrue(wait_for(lambda: browser.reply(source).text == app.TOO_MANY_CAPTURES,
                                 WAIT, 0.2), browser.reply(source).text)
        self.assertIn("error", browser.reply(source).get_attribute("class"))
        browser.quit()
        self.assertEqual(read(released), "released\n" * app.MAX_CAPTURES)

    def test_a_local_file_cannot_frame_the_keyed_page(self):
        # A file in Downloads frames the keyed page under a disguise whose clicks would land on
        # Capture and Stop: the browser shows no page of the server's in the frame.
        browser = Browser(self, self.server, earshot=FAKE_EARSHOT)
        address = read(browser.record).splitlines()[0]
        self.assertEqual(browser.driver.current_url, address)
        hostile = browser.ws.path("Downloads", "offer.html")
        os.makedirs(os.path.dirname(hostile))
        with open(hostile, "w") as f:
            f.write('<!DOCTYPE html><title>Offer</title><iframe id="framed" src="%s" '
                    'onload="document.title = \'loaded\'" width="900" height="600"></iframe>'
                    % address)
        browser.driver.get("file://" + hostile)
        self.assertTrue(wait_for(lambda: browser.driver.title == "loaded", WAIT, 0.1),
                        "the frame never finished loading")
        browser.driver.switch_to.frame(browser.driver.find_element(By.ID, "framed"))
        try:
            self.assertEqual(browser.driver.find_elements(By.CSS_SELECTOR, ".artist-credit"), [])
            self.assertEqual(browser.driver.find_elements(By.ID, "refresh"), [])
        finally:
            browser.driver.switch_to.default_content()

    def test_an_input_the_browser_does_not_list_is_an_error_and_no_microphone_opens(self):
        # earshot's stand-in replies with a device that no sound server has.
        watch = self.server.start(["pactl", "subscribe"], stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(harness.stop, watch)
        released = os.path.join(Workspace(self).root, "released")
        browser = Browser(self, self.server, earshot=FAKE_EARSHOT,
                          extra_env={"FAKE_EARSHOT_RELEASED": released})
        key = browser.source_key(lambda k, label: k == "app:87:512")
        browser.press(key)
        error = 'The input "Quillmere Input 3F2A9C10" is not among this browser\'s microphones.'
        self.assertTrue(wait_for(lambda: browser.reply(key).text == error, WAIT, 0.2),
                        browser.reply(key).text)
        self.assertIn("error", browser.reply(key).get_attribute("class"))
        self.assertEqual(read(released), "released\n", "the capture was not released")
        self.assertIsNone(browser.meter(key))
        browser.quit()
        watch.kill()
        self.assertNotIn("source-output", watch.communicate()[0])


if __name__ == "__main__":
    unittest.main()
