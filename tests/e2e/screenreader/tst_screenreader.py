"""The window as a screen reader user meets it, out of process over AT-SPI: the names and
roles of its controls, a whole hand-in done with the keyboard alone, and what is announced
as it happens (the status panels' name changes, the box that opens).

Usage: tst_screenreader.py PARVEL PARVEL-SERVER
"""
import os
import subprocess
import sys
import tempfile
import time

import pyatspi
from gi.repository import GLib

Registry = pyatspi.Registry
KEY_TAB, KEY_RETURN, KEY_SPACE = 0xFF09, 0xFF0D, 0x0020

failures = []


def check(condition, what):
    print(("ok      " if condition else "FAILED  ") + what)
    if not condition:
        failures.append(what)
    return condition


events = []


def heard(event):
    try:
        events.append((event.type, event.source.getRoleName(), event.source.name or ""))
    except Exception:  # an object gone before its event was read
        pass


def run_loop(seconds):
    loop = GLib.MainLoop()
    GLib.timeout_add(int(seconds * 1000), loop.quit)
    loop.run()


def wait_for(condition, seconds=15):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if condition():
            return True
        run_loop(0.1)
    return condition()


def application():
    desktop = Registry.getDesktop(0)
    for index in range(desktop.childCount):
        app = desktop.getChildAtIndex(index)
        if app is not None and app.name == "parvel":
            return app
    return None


def find(node, matches):
    if node is None:
        return None
    if matches(node):
        return node
    for index in range(node.childCount):
        found = find(node.getChildAtIndex(index), matches)
        if found is not None:
            return found
    return None


def focused():
    return find(application(), lambda node: node.getState().contains(pyatspi.STATE_FOCUSED))


def press(keysym):
    Registry.generateKeyboardEvent(keysym, None, pyatspi.KEY_SYM)
    run_loop(0.05)


def type_text(text):
    for character in text:
        press(ord(character))


def announced(text):
    """Whether a name change announced `text`."""
    return any(kind == "object:property-change:accessible-name" and name == text for kind, _, name in events)


def main():
    parvel, server = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp(prefix="parvel-screenreader-")
    users = os.path.join(work, "users")
    subprocess.run([server, "adduser", users, "ada", "Ada Lovelace", "CS101"], input=b"open sesame\n", check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    essay = os.path.join(work, "essay.txt")
    with open(essay, "w") as out:
        out.write("my essay\n")
    server_process = subprocess.Popen([server, "--users", users, "--root", os.path.join(work, "root"), "--listen",
                                       "127.0.0.1:0"], stderr=subprocess.PIPE, text=True)
    port = None
    for line in server_process.stderr:
        if "listening on 127.0.0.1:" in line:
            port = line.split("listening on 127.0.0.1:")[1].split(",")[0]
            break
    home = os.path.join(work, "home")
    os.makedirs(home)
    client = subprocess.Popen([parvel, "--server", "127.0.0.1:" + port],
                              env=dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
                                       XDG_DATA_HOME=os.path.join(home, "data")))
    Registry.registerEventListener(heard, "object:property-change:accessible-name", "window:activate")
    try:
        if not check(wait_for(lambda: application() is not None and focused() is not None),
                     "the window is on the accessibility bus with the focus in it"):
            return
        app = application()

        # What a screen reader finds: each control by its role and name.
        expected = [("frame", "Parvel Assignment"), ("text", "User name"), ("password text", "Password"),
                    ("combo box", "Class"), ("push button", "Connect"), ("push button", "Send File"),
                    ("push button", "Receive File"), ("push button", "Delete File"), ("push button", "Help"),
                    ("list", "Handed-in files"), ("text", "Full name"), ("status bar", "Status"),
                    ("label", "Connection: Not Connected."), ("label", "Message"), ("progress bar", "Progress")]
        for role, name in expected:
            check(find(app, lambda node: node.getRoleName() == role and node.name == name) is not None,
                  "a %s named %r" % (role, name))

        # The login with the keyboard alone: the focus starts in the user name.
        start = focused()
        check(start is not None and start.name == "User name", "the focus starts in the user name")
        type_text("ada")
        press(KEY_TAB)
        type_text("open sesame")
        press(KEY_RETURN)
        check(wait_for(lambda: announced("Message: Logged in okay.")), "the login is announced")
        check(announced("Connection: Connected."), "the connection is announced")

        # Tab to Send File, in the window's tab order, and hand a file in through the dialog.
        for _ in range(12):
            node = focused()
            if node is not None and node.name == "Send File":
                break
            press(KEY_TAB)
        node = focused()
        if not check(node is not None and node.name == "Send File", "Tab reaches Send File"):
            return
        press(KEY_SPACE)
        check(wait_for(lambda: any(kind == "window:activate" and name == "Select File to Send"
                                   for kind, _, name in events)), "the file dialog opens and is announced")
        type_text(essay)
        press(KEY_RETURN)
        check(wait_for(lambda: announced("Message: File transferred successfully.")), "the verdict is announced")

        listing = find(application(), lambda node: node.getRoleName() == "list" and node.name == "Handed-in files")
        check(wait_for(lambda: listing.childCount == 1), "the listing holds the file")
        row = listing.getChildAtIndex(0) if listing.childCount else None
        check(row is not None and row.name.startswith("essay.txt, 9 bytes, sent "),
              "the row reads as its name, size and time: %r" % (row.name if row else None))
        progress = find(application(), lambda node: node.getRoleName() == "progress bar")
        value = progress.queryValue() if progress is not None else None
        check(value is not None and value.maximumValue == 100, "the transfer's progress is a value out of 100")
    finally:
        client.terminate()
        server_process.terminate()
        client.wait(10)
        server_process.wait(10)
    print("%d failed" % len(failures) if failures else "all passed")


main()
sys.exit(1 if failures else 0)
