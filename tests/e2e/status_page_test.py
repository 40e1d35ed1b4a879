#!/usr/bin/env python3
"""The status page in headless Chromium against the real agent and device.

Starts the development device (uploads slowed down, one file refused) and the
agent on free loopback ports, opens the page the way `halvo-client-backup-cli
ui` gives it, and drives it as a user would: adds a folder through the form,
watches the run's bar move within its files and its time remaining come true,
reads the failure, pauses and resumes, sees the banner while the device is
stopped and its end when the device is back, removes the folder, and sees the
page without a key, with a wrong key and with the agent gone. Saves a
screenshot taken during the transfer.

Exit status 77 (skipped) when Chromium, its driver or Selenium is missing.
"""
import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77
# Slow uploads keep the transfer on screen for several seconds.
UPLOAD_RATE = 256 * 1024
KEY = "e2e-" + os.urandom(16).hex()

try:
    from selenium import webdriver
    from selenium.common.exceptions import StaleElementReferenceException, TimeoutException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    print("skipped: python3-selenium is not installed")
    sys.exit(SKIP)

SCALE = float(os.environ.get("HALVO_TEST_TIME_SCALE", "1"))


def wait_until(what, check, timeout=30.0, interval=0.1):
    """Polls check() until it returns a true value, or fails after timeout."""
    deadline = time.monotonic() + timeout * SCALE
    while True:
        try:
            value = check()
        except StaleElementReferenceException:
            # The page redrew the element between finding and reading it.
            value = None
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(interval)


class Programs:
    """The device and the agent as processes, stopped by their own ids."""

    def __init__(self, args, root):
        self.args = args
        self.root = root
        self.procs = []

    def start_device(self, ports=None):
        """Starts the device, on `ports` (its ready line of an earlier start) when given."""
        state = os.path.join(self.root, "device")
        out = open(os.path.join(self.root, "device-ready.json"), "w+")
        # The device makes the folders a PUT asks for, so each file goes out
        # in one PUT and its bytes are counted once.
        argv = [self.args.sim, "--state-dir", state, "--upload-rate", str(UPLOAD_RATE), "--webdav-autocreate",
                "--fail-uploads-matching", r"broken\.bin:507"]
        if ports:
            argv += ["--info-port", str(ports["info_port"]), "--gateway-port", str(ports["gateway_port"]),
                     "--webdav-port", str(ports["webdav_port"])]
        proc = subprocess.Popen(
            argv, stdout=out, stderr=open(os.path.join(self.root, "device.log"), "a"), start_new_session=True)
        self.procs.append(proc)
        self.device = proc

        def ready():
            out.seek(0)
            line = out.readline()
            return json.loads(line) if line.endswith("\n") else None
        return wait_until("the device to report its ports", ready, 20)

    def start_agent(self, ports):
        self.config = os.path.join(self.root, "agent-config")
        logs = os.path.join(self.root, "agent-logs")
        os.makedirs(logs)
        env = dict(os.environ, HALVO_CLIENT_BACKUP_API_KEY=KEY)
        proc = subprocess.Popen(
            [self.args.agent, "--client-id", "e2e", "--client-name", "desk", "--client-type", "linux",
             "--device-host", "127.0.0.1", "--device-gateway-port", str(ports["gateway_port"]),
             "--device-info-port", str(ports["info_port"]), "--port=", "--config-folder", self.config,
             "--log-folder", logs],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        self.procs.append(proc)
        self.agent = proc

        def port():
            if proc.poll() is not None:
                raise AssertionError("the agent ended with status %s" % proc.returncode)
            try:
                with open(os.path.join(logs, "out.log")) as f:
                    m = re.search(r"Listening at .*:(\d+)$", f.read(), re.M)
                    return int(m.group(1)) if m else None
            except FileNotFoundError:
                return None
        return wait_until("the agent to listen", port, 30)

    def config_text(self):
        with open(os.path.join(self.config, "config.yaml")) as f:
            return f.read()

    def stop(self, proc):
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=20 * SCALE)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()

    def stop_all(self):
        for proc in reversed(self.procs):
            self.stop(proc)


def make_sample(folder):
    os.makedirs(os.path.join(folder, "docs"))
    for n in range(8):
        with open(os.path.join(folder, "docs", "part-%d.bin" % n), "wb") as f:
            f.write(os.urandom(1536 * 1024))
    with open(os.path.join(folder, "broken.bin"), "wb") as f:
        f.write(os.urandom(4096))


def new_browser(root):
    chromium = shutil.which("chromium")
    driver = shutil.which("chromedriver")
    if not chromium or not driver:
        print("skipped: chromium or chromedriver is not on PATH")
        sys.exit(SKIP)
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--window-size=1000,1000", "--user-data-dir=" + tempfile.mkdtemp(dir=root, prefix="chromium-")]:
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium's sandbox refuses to run as root
    return webdriver.Chrome(service=Service(driver), options=options)


def text(browser, css):
    found = browser.find_elements(By.CSS_SELECTOR, css)
    return found[0].text if found else ""


def card(browser, path):
    for node in browser.find_elements(By.CSS_SELECTOR, "li.folder"):
        if node.find_element(By.CSS_SELECTOR, ".folder-path").text == path:
            return node
    return None


def visible(node, css):
    found = node.find_elements(By.CSS_SELECTOR, css)
    return found[0] if found and found[0].is_displayed() else None


def run(args, root):
    programs = Programs(args, root)
    browser = None
    try:
        ports = programs.start_device()
        agent_port = programs.start_agent(ports)
        sample = os.path.join(root, "sample")
        make_sample(sample)

        ui = subprocess.run([args.cli, "-s", "http://127.0.0.1:%d" % agent_port, "ui", "--no-open"],
                            env=dict(os.environ, HALVO_CLIENT_BACKUP_API_KEY=KEY), capture_output=True, text=True,
                            timeout=30 * SCALE)
        assert ui.returncode == 0, ui.stderr
        url = ui.stdout.strip()
        assert url == "http://127.0.0.1:%d/ui/#key=%s" % (agent_port, KEY), url

        browser = new_browser(root)
        browser.get(url)
        wait_until("the page to connect", lambda: text(browser, "#agent-state") == "Agent connected")
        assert "key=" not in browser.current_url, browser.current_url
        assert browser.execute_script("return sessionStorage.getItem('halvo-client-backup-api-key')") == KEY

        # The upload limit that all uploads share, and one set from the command line.
        wait_until("the upload limit", lambda: text(browser, "#limit-in-force") == "none")
        assert text(browser, "#current-rate").endswith("/s"), text(browser, "#current-rate")
        limit = subprocess.run([args.cli, "-s", "http://127.0.0.1:%d" % agent_port, "limit", "set", "00:00,64M 12:00,64M"],
                               env=dict(os.environ, HALVO_CLIENT_BACKUP_API_KEY=KEY), capture_output=True, text=True,
                               timeout=30 * SCALE)
        assert limit.returncode == 0, limit.stderr
        wait_until("the limit set from the command line",
                   lambda: text(browser, "#limit-in-force") == "64.0 MB/s"
                   and text(browser, "#limit-table") == "(00:00,64M 12:00,64M)", 15)

        # The API's refusal shows beside the form.
        browser.find_element(By.ID, "add-path").send_keys(os.path.join(root, "missing"))
        browser.find_element(By.ID, "add-destination").send_keys("files:/Backups")
        browser.find_element(By.ID, "add-submit").click()
        wait_until("the form's error", lambda: "missing" in text(browser, "#add-error"))

        path = browser.find_element(By.ID, "add-path")
        path.clear()
        path.send_keys(sample)
        browser.find_element(By.ID, "add-destination").send_keys("\n")  # Enter submits, as with the keyboard
        folder = wait_until("the added folder's card", lambda: card(browser, sample))
        assert text(browser, "#add-error") == ""

        # During the transfer: the bar moves by the byte, before any file is
        # done, and the time remaining shows.
        wait_until("the transfer with its time remaining",
                   lambda: visible(folder, ".run") and "left" in folder.find_element(By.CSS_SELECTOR, ".run-figures").text,
                   60)
        transfer_seen = time.monotonic()
        bar = folder.find_element(By.CSS_SELECTOR, ".bar")
        figures_of = lambda: folder.find_element(By.CSS_SELECTOR, ".run-figures").text
        assert folder.find_element(By.CSS_SELECTOR, ".stage").text == "Uploading"
        values = []

        def advanced_within_the_first_files():
            files = re.search(r"(\d+) of (\d+) files", figures_of())
            value = float(bar.get_attribute("value"))
            if files and int(files.group(1)) == 0 and (not values or value > values[-1]):
                values.append(value)
            return len(values) >= 3
        wait_until("the bar to move three times before the first file is done", advanced_within_the_first_files, 30)
        figures = figures_of()
        assert re.search(r"\d+ of \d+ files", figures) and "/s" in figures, figures
        assert re.search(r"of \d+(\.\d)? MB", figures), figures

        # The time remaining, read once the speed is the link's (its five
        # seconds after the start have passed) and before the last fifth,
        # comes true within a quarter (and the page's one-second refresh).
        def estimate():
            m = re.search(r"about (?:(\d+) min )?(\d+) s left", figures_of())
            done = float(bar.get_attribute("value")) / float(bar.get_attribute("max"))
            if not m or time.monotonic() - transfer_seen < 6 or not 0.1 <= done <= 0.8:
                return None
            return int(m.group(1) or 0) * 60 + int(m.group(2)), time.monotonic()
        said, at = wait_until("an estimate past the first tenth", estimate, 60)
        os.makedirs(args.artifacts, exist_ok=True)
        shot = os.path.join(args.artifacts, "status-page.png")
        browser.save_screenshot(shot)
        print("screenshot:", shot)

        # After the run: its failure, collapsed with its count, then opened.
        wait_until("the transfer to end", lambda: not visible(folder, ".run") or "left" not in figures_of(), 120,
                   interval=0.05)
        took = time.monotonic() - at
        assert abs(said - took) <= 0.25 * took + 1.5 * SCALE, "said %d s left, took %.1f s" % (said, took)
        print("time remaining: said %d s, took %.1f s" % (said, took))
        failures = wait_until("the run's failure", lambda: visible(folder, ".failures"), 120)
        wait_until("the run to end", lambda: not visible(folder, ".run"), 60)
        summary = failures.find_element(By.CSS_SELECTOR, "summary")
        assert summary.text == "Last run's failures (1 file)", summary.text
        assert failures.get_attribute("open") is None
        summary.click()
        cells = [c.text for c in failures.find_elements(By.CSS_SELECTOR, "tbody td")]
        assert len(cells) == 2 and cells[0] == "broken.bin" and "507" in cells[1], cells
        wait_until("the last backup's result", lambda: folder.find_element(By.CSS_SELECTOR, ".last-backup").text.startswith("Failed"), 30)

        # Verify: the device's copy lacks the file that failed, and says so.
        result = folder.find_element(By.CSS_SELECTOR, ".verify-result")
        assert result.text == "not verified since the agent started", result.text
        verify = folder.find_element(By.CSS_SELECTOR, ".verify")
        assert verify.text == "Verify" and verify.get_attribute("aria-label") == "Verify the device's copy of " + sample
        verify.click()
        wait_until("the verify's result", lambda: result.text.startswith("Differs: 1 missing on the device ("), 30)
        assert "failed" in result.get_attribute("class") and verify.is_enabled(), result.get_attribute("class")

        # Pause and resume reach config.yaml.
        pause = folder.find_element(By.CSS_SELECTOR, ".pause")
        assert pause.text == "Pause" and pause.get_attribute("aria-label") == "Pause " + sample
        pause.click()
        wait_until("paused in config.yaml", lambda: "paused: true" in programs.config_text())
        wait_until("the Resume button", lambda: pause.text == "Resume" and visible(folder, ".paused-badge"))
        pause.click()
        wait_until("resumed in config.yaml", lambda: "paused: false" in programs.config_text())
        wait_until("the Pause button", lambda: pause.text == "Pause")

        # A folder inside the one backed up is added, and the form says its
        # files will be sent twice. The slash shell completion adds is no
        # second spelling of it.
        inner = os.path.join(sample, "inner")
        os.makedirs(inner, exist_ok=True)
        path = browser.find_element(By.ID, "add-path")
        path.send_keys(inner + "/")
        browser.find_element(By.ID, "add-destination").send_keys("Backups\n")
        want = "warning: %s is inside %s, which is backed up too: its files will be sent twice" % (inner, sample)
        wait_until("the nested folder's warning", lambda: text(browser, "#add-warnings") == want)
        nested = wait_until("the nested folder's card", lambda: card(browser, inner))
        nested.find_element(By.CSS_SELECTOR, ".remove").click()
        WebDriverWait(browser, 10).until(lambda b: b.switch_to.alert).accept()
        wait_until("the nested folder gone", lambda: card(browser, inner) is None)
        assert inner + "/" not in programs.config_text()

        # The device stopped: a banner says since when and why, at the top;
        # started again on its ports, the banner goes.
        device_ports = ports
        programs.stop(programs.device)
        banner = wait_until("the device banner", lambda: visible(browser, "#device-banner"), 30)
        assert re.match(r"Device not reachable since \d\d:\d\d: .+", banner.text), banner.text
        wait_until("the state line to say so",
                   lambda: text(browser, "#agent-state") == "Agent connected, device not reachable", 30)
        browser.save_screenshot(os.path.join(args.artifacts, "status-page-device-down.png"))
        programs.start_device(device_ports)
        wait_until("the banner to go", lambda: not visible(browser, "#device-banner"), 30)
        wait_until("the agent connected again", lambda: text(browser, "#agent-state") == "Agent connected", 30)

        # Readable at 400 px: nothing runs off the side.
        browser.set_window_size(400, 900)
        overflow = browser.execute_script(
            "return document.documentElement.scrollWidth - document.documentElement.clientWidth")
        assert overflow <= 0, "%d px beyond the window at 400 px" % overflow
        browser.set_window_size(1000, 1000)

        # Removing asks first; declining keeps the folder.
        remove = folder.find_element(By.CSS_SELECTOR, ".remove")
        remove.click()
        WebDriverWait(browser, 10).until(lambda b: b.switch_to.alert).dismiss()
        time.sleep(0.5)
        assert sample in programs.config_text()
        remove.click()
        WebDriverWait(browser, 10).until(lambda b: b.switch_to.alert).accept()
        wait_until("the folder gone from config.yaml", lambda: sample not in programs.config_text())
        wait_until("the card gone", lambda: card(browser, sample) is None)

        # A wrong key: the agent's refusal. (Through a blank page: a change of
        # the fragment alone would not load the page again.)
        browser.get("about:blank")
        browser.get("http://127.0.0.1:%d/ui/#key=wrong" % agent_port)
        wait_until("the refusal", lambda: visible(browser, "#refused"))
        assert "invalid API key" in text(browser, "#refused-message"), text(browser, "#refused-message")

        # No key at all: how to open the page.
        browser.execute_script("sessionStorage.clear()")
        browser.get("about:blank")
        browser.get("http://127.0.0.1:%d/ui/" % agent_port)
        hint = wait_until("the hint", lambda: visible(browser, "#no-key"))
        assert "halvo-client-backup-cli ui" in hint.text, hint.text

        # The agent gone: said plainly.
        browser.get("about:blank")
        browser.get(url)
        wait_until("the page to connect again", lambda: text(browser, "#agent-state") == "Agent connected")
        programs.stop(programs.agent)
        wait_until("the unreachable notice", lambda: "cannot be reached" in text(browser, "#agent-state"), 30)
    finally:
        if browser is not None:
            browser.quit()
        programs.stop_all()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--agent", required=True)
    parser.add_argument("--cli", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--artifacts", required=True, help="folder for the screenshot")
    args = parser.parse_args()
    root = tempfile.mkdtemp(prefix="halvo-status-page-")
    try:
        run(args, root)
    except (AssertionError, TimeoutException) as e:
        print("FAILED:", e)
        for log in ("device.log", "agent-logs/err.log"):
            p = os.path.join(root, log)
            if os.path.exists(p):
                print("--- " + log)
                print(open(p).read()[-3000:])
        return 1
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
