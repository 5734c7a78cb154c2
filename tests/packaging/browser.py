#!/usr/bin/env python3
"""Drives a headless Chromium through web pages as a person at the browser
would: opens a page, fills a form's fields, presses its button and reads
the page that follows. The browser is steered over its DevTools protocol on
a pipe (--remote-debugging-pipe), so nothing beyond Debian's chromium and
python3 is needed.

    browser.py PROFILE STEP...

PROFILE is a folder for the browser's profile (made when missing). Steps:
    open URL              load the page
    fill NAME TEXT        type TEXT into the form field NAME
    choose NAME LABEL     pick the option of list NAME whose label is LABEL
    press LABEL           press the button (or follow the link) LABEL and wait for
                          the next page
    show                  print the page's text as the browser shows it
    wait TEXT SECONDS     load the page again each second until it shows TEXT

Exit status 0 when every step was done, 1 (with the reason) otherwise.
"""
import json
import os
import select
import subprocess
import sys
import time


class Browser:
    def __init__(self, profile):
        os.makedirs(profile, exist_ok=True)
        to_browser, self.writer = os.pipe()
        self.reader, from_browser = os.pipe()
        args = ["/usr/bin/chromium", "--headless", "--disable-gpu", "--no-first-run",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--user-data-dir=" + profile, "--remote-debugging-pipe",
                "about:blank"]
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")

        def pipes():
            os.dup2(to_browser, 3)
            os.dup2(from_browser, 4)

        self.process = subprocess.Popen(args, preexec_fn=pipes, pass_fds=(3, 4),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        env=dict(os.environ, HOME=profile))
        os.close(to_browser)
        os.close(from_browser)
        self.pending = b""
        self.next_id = 0
        self.events = []
        targets = self.call("Target.getTargets")["targetInfos"]
        page = next(t for t in targets if t["type"] == "page")
        self.session = self.call("Target.attachToTarget", targetId=page["targetId"],
                                 flatten=True)["sessionId"]
        self.call("Page.enable", session=True)

    def close(self):
        try:
            self.call("Browser.close")
        except (OSError, RuntimeError):
            pass
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()

    def message(self, timeout):
        while b"\0" not in self.pending:
            ready, _, _ = select.select([self.reader], [], [], timeout)
            if not ready:
                raise RuntimeError("the browser said nothing for %d s" % timeout)
            chunk = os.read(self.reader, 65536)
            if not chunk:
                raise RuntimeError("the browser ended")
            self.pending += chunk
        text, self.pending = self.pending.split(b"\0", 1)
        return json.loads(text)

    def call(self, method, session=False, **params):
        self.next_id += 1
        request = {"id": self.next_id, "method": method, "params": params}
        if session:
            request["sessionId"] = self.session
        os.write(self.writer, json.dumps(request).encode() + b"\0")
        while True:
            answer = self.message(30)
            if answer.get("id") == self.next_id:
                if "error" in answer:
                    raise RuntimeError("%s: %s" % (method, answer["error"]["message"]))
                return answer.get("result", {})
            if "method" in answer:
                self.events.append(answer["method"])

    def wait_loaded(self):
        deadline = time.monotonic() + 30
        while "Page.loadEventFired" not in self.events:
            if time.monotonic() > deadline:
                raise RuntimeError("the page did not load")
            answer = self.message(30)
            if "method" in answer:
                self.events.append(answer["method"])
        self.events = []

    def evaluate(self, script):
        result = self.call("Runtime.evaluate", session=True, expression=script,
                           returnByValue=True)
        if "exceptionDetails" in result:
            raise RuntimeError(result["exceptionDetails"].get("exception", {}).get(
                "description", "the page's script failed"))
        return result["result"].get("value")

    def open(self, url):
        self.events = []
        answer = self.call("Page.navigate", session=True, url=url)
        if answer.get("errorText"):
            raise RuntimeError("%s: %s" % (url, answer["errorText"]))
        self.wait_loaded()

    def field(self, name):
        return "document.querySelector(%s)" % json.dumps("[name=%s]" % json.dumps(name))

    def fill(self, name, text):
        if not self.evaluate("(f => { if (!f) return false; f.focus(); f.value = %s;"
                             " f.dispatchEvent(new Event('input', {bubbles: true}));"
                             " f.dispatchEvent(new Event('change', {bubbles: true}));"
                             " return true; })(%s)" % (json.dumps(text), self.field(name))):
            raise RuntimeError("the page has no field " + name)

    def choose(self, name, label):
        found = self.evaluate(
            "(f => { if (!f) return null; const o = [...f.options].find(o => o.text.trim() == %s);"
            " if (!o) return [...f.options].map(o => o.text.trim()).join(' | ');"
            " f.value = o.value; f.dispatchEvent(new Event('change', {bubbles: true}));"
            " return true; })(%s)" % (json.dumps(label), self.field(name)))
        if found is None:
            raise RuntimeError("the page has no list " + name)
        if found is not True:
            raise RuntimeError("list %s has no option %s, only: %s" % (name, label, found))

    def press(self, label):
        self.events = []
        if not self.evaluate(
                "(() => { const b = [...document.querySelectorAll("
                "'input[type=submit], button, a')].find(b => (b.value || b.textContent || '').trim() == %s);"
                " if (!b) return false; b.click(); return true; })()" % json.dumps(label)):
            raise RuntimeError("the page has no button " + label)
        self.wait_loaded()

    def text(self):
        return self.evaluate("document.body.innerText")


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 1
    browser = Browser(argv[1])
    steps = argv[2:]
    arity = {"open": 1, "fill": 2, "choose": 2, "press": 1, "show": 0, "wait": 2}
    try:
        while steps:
            step = steps[0]
            if step not in arity or len(steps) <= arity[step]:
                raise RuntimeError("bad step: " + " ".join(steps))
            args = steps[1:1 + arity[step]]
            steps = steps[1 + arity[step]:]
            if step == "open":
                browser.open(args[0])
            elif step == "fill":
                browser.fill(*args)
            elif step == "choose":
                browser.choose(*args)
            elif step == "press":
                browser.press(args[0])
            elif step == "show":
                print(browser.text())
            elif step == "wait":
                deadline = time.monotonic() + float(args[1])
                while args[0] not in browser.text():
                    if time.monotonic() > deadline:
                        print(browser.text())
                        raise RuntimeError("the page did not show " + args[0])
                    time.sleep(1)
                    browser.evaluate("location.reload()")
                    browser.wait_loaded()
    except (RuntimeError, StopIteration) as why:
        print("browser.py: %s" % why, file=sys.stderr)
        return 1
    finally:
        browser.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
