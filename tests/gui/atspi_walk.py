#!/usr/bin/python3
# The settings page as a screen reader meets it: runs the real program (given as the first
# argument) with the accessibility bridge on, presses real keys with xdotool, and after each
# step reads the program's AT-SPI tree: the names and roles of the controls, and which one
# has the focus. Run it inside a session bus of its own; its data directory is the second
# argument. Prints each step; exits non-zero at the first thing that is not as it should be.

import os
import subprocess
import sys
import time

import pyatspi

binary, data_home = sys.argv[1], sys.argv[2]
env = dict(os.environ, XDG_DATA_HOME=data_home)
env.pop("NO_AT_BRIDGE", None)
program = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def fail(message):
    print("FAIL:", message, flush=True)
    program.terminate()
    program.wait(10)
    sys.exit(1)


def walk(node, depth=0):
    """Every accessible below `node`, depth first; nodes that vanish while read are skipped."""
    if node is None or depth > 60:
        return
    yield node
    try:
        count = node.childCount
    except Exception:
        return
    for i in range(count):
        try:
            child = node.getChildAtIndex(i)
        except Exception:
            continue
        yield from walk(child, depth + 1)


def role(node):
    try:
        return node.getRoleName()
    except Exception:
        return None


def name(node):
    try:
        return node.name
    except Exception:
        return None


def has(node, state):
    try:
        return node.getState().contains(state)
    except Exception:
        return False


def until(what, find, timeout=30):
    deadline = time.time() + timeout
    while time.time() < deadline:
        found = find()
        if found:
            return found
        time.sleep(0.2)
    fail(what)


def document():
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and name(app) == "vorlix":
            for node in walk(app):
                if role(node) == "document web":
                    return node
    return None


doc = until("the program's page never showed in the accessibility tree", document, 60)


def find(r, n):
    for node in walk(doc):
        if role(node) == r and name(node) == n:
            return node
    return None


def focused():
    for node in walk(doc):
        if has(node, pyatspi.STATE_FOCUSED) and role(node) not in ("document web", None):
            return node
    return None


def expect(r, n, what):
    def named():
        return ", ".join(f"{role(x)} {name(x)!r}" for x in walk(doc) if name(x) and n in name(x))

    deadline = time.time() + 30
    while not find(r, n):
        if time.time() > deadline:
            fail(f"{what}: no {r} named {n!r} (there are: {named()})")
        time.sleep(0.2)
    print(f"ok   {what}: {r} {n!r}", flush=True)


def expect_focus(r, n, what):
    def right():
        f = focused()
        return f if f is not None and role(f) == r and name(f) == n else None

    def shown():
        f = focused()
        return f"{role(f)} {name(f)!r}" if f is not None else "nothing"

    deadline = time.time() + 30
    while time.time() < deadline:
        if right():
            print(f"ok   {what}: focus on {r} {n!r}", flush=True)
            return
        time.sleep(0.2)
    fail(f"{what}: focus on {shown()}, not on {r} {n!r}")


def key(*keys):
    subprocess.run(["xdotool", "key", "--clearmodifiers", *keys], check=True)


def typed(text):
    subprocess.run(["xdotool", "type", "--delay", "15", "--", text], check=True)


def live_text():
    for node in walk(doc):
        if role(node) == "status bar" and name(node) == "":
            try:
                text = node.queryText()
                said = text.getText(0, text.characterCount).strip()
            except Exception:
                said = ""
            if said:
                return said
    return None


# The list as it opens.
expect("push button", "Toggle dark mode", "header")
expect("push button", "+ New", "list")
expect("combo box", "Monitor mode", "display section")
# The program's own window: the display may hold other windows of that title.
window = subprocess.run(
    ["xdotool", "search", "--all", "--onlyvisible", "--pid", str(program.pid), "--name", "^Vorlix$"], capture_output=True, text=True
)
ids = window.stdout.split()
if not ids:
    fail("no settings window on screen")
subprocess.run(["xdotool", "windowfocus", "--sync", ids[0]], check=True)

# A daily reminder by keyboard alone.
key("Tab")
expect_focus("push button", "Toggle dark mode", "first Tab")
key("Tab")
expect_focus("push button", "+ New", "second Tab")
key("Return")
expect("heading", "New reminder", "editor open")
expect_focus("entry", "Name", "editor open")
typed("Stretch")
key("Tab")
expect_focus("radio button", "Every N minutes", "Tab to the schedule")
# WebKit gives number fields the role of a text entry.
expect("entry", "Every N minutes", "interval field")
key("Right")
expect_focus("radio button", "Daily at", "arrow in the schedule")
if not has(focused(), pyatspi.STATE_CHECKED):
    fail("the radio reached by the arrow is not checked")
key("Tab")
expect_focus("entry", "Hour", "Tab to the hour")
key("ctrl+a")
typed("7")
key("Tab")
expect_focus("entry", "Minute", "Tab to the minute")
key("ctrl+a")
typed("30")
key("Return")
expect_focus("push button", "Edit Stretch", "saved with Enter")
said = until("no announcement after saving", live_text)
if said != "Saved":
    fail(f"announced {said!r} after saving")
print("ok   saved: the live region says 'Saved'", flush=True)
box = until("no row check box", lambda: find("check box", "Enabled: Stretch"))
if not has(box, pyatspi.STATE_CHECKED):
    fail("the new reminder's box is not checked")
expect("push button", "Preview Stretch", "row")

# Into the editor and out with Escape.
key("Return")
expect_focus("entry", "Name", "editing")
expect("check box", "Preview on screen", "editor")
expect("push button", "Color", "editor")
key("Escape")
expect_focus("push button", "Edit Stretch", "Escape")

# The delete question, and the tree answering while it is open.
key("Return")
expect_focus("entry", "Name", "editing again")
delete = until("no Delete button", lambda: find("push button", "Delete"))
delete.queryAction().doAction(0)
alert = until("no alert dialog", lambda: find("alert", 'Delete "Stretch"?'))
expect_focus("push button", "Cancel", "dialog open")
key("Tab")
expect_focus("push button", "Delete", "Tab in the dialog")
if not any(node == focused() for node in walk(alert)):
    fail("focus left the dialog")
key("Escape")
until("the dialog stayed", lambda: find("alert", 'Delete "Stretch"?') is None or None)
expect_focus("push button", "Delete", "Escape in the dialog")
expect("heading", "Edit reminder", "still editing")

program.terminate()
program.wait(10)
print("done", flush=True)
