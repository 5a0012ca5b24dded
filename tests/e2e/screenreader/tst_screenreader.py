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
KEY_TAB, KEY_RETURN, KEY_SPACE, KEY_DOWN, KEY_F1 = 0xFF09, 0xFF0D, 0x0020, 0xFF54, 0xFFBE

failures = []


def check(condition, what):
    print(("ok      " if condition else "FAILED  ") + what)
    if not condition:
        failures.append(what)
    return condition


events = []


def heard(event):
    try:
        # A name change carries the name it announced; the object's name may have moved on
        # by the time the event is read.
        said = event.any_data if isinstance(event.any_data, str) else event.source.name
        events.append((event.type, event.source.getRoleName(), said or ""))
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


def announced_start(text):
    """Whether a name change announced a text that begins with `text`."""
    return any(kind == "object:property-change:accessible-name" and name.startswith(text) for kind, _, name in events)


def tab_to(name, limit=12):
    """Tabs until the control named `name` has the focus; whether it got there."""
    for _ in range(limit):
        node = focused()
        if node is not None and node.name == name:
            return True
        press(KEY_TAB)
    node = focused()
    return node is not None and node.name == name


def opened(role, title):
    return any(kind == "window:activate" and source_role == role and name == title
               for kind, source_role, name in events)


def main():
    parvel, server = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp(prefix="parvel-screenreader-")
    users = os.path.join(work, "users")
    subprocess.run([server, "adduser", users, "ada", "Ada Lovelace", "CS101,CS202"], input=b"open sesame\n",
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    classes = os.path.join(work, "classes")
    with open(classes, "w") as out:
        out.write("CS101 closes 2999-01-20T23:59\nCS202 closes 2020-01-20T23:59\n")
    essay = os.path.join(work, "essay.txt")
    with open(essay, "w") as out:
        out.write("my essay\n")
    server_process = subprocess.Popen([server, "--users", users, "--classes", classes, "--root",
                                       os.path.join(work, "root"), "--listen", "127.0.0.1:0"],
                                      stderr=subprocess.PIPE, text=True)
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
        # The login's end is told by the class's closing time, which takes the message panel
        # from "Logged in okay." in the same moment.
        check(wait_for(lambda: announced_start("Message: CS101 closes ")),
              "the login is announced with the class's closing time")
        check(announced("Connection: Connected."), "the connection is announced")

        # Tab to Send File, in the window's tab order, and hand a file in through the dialog.
        if not check(tab_to("Send File"), "Tab reaches Send File"):
            return
        press(KEY_SPACE)
        check(wait_for(lambda: opened("dialog", "Select File to Send")), "the file dialog opens and is announced")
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

        # Another class, by the keyboard: its closing time is heard, and a refused hand-in's
        # box is read when it opens, its reason with it.
        if not check(tab_to("CS101"), "Tab reaches the class"):
            return
        press(KEY_DOWN)
        check(wait_for(lambda: announced_start("Message: CS202 closed ")), "the other class's closing time is announced")
        if not check(tab_to("Send File"), "Tab reaches Send File again"):
            return
        press(KEY_SPACE)
        check(wait_for(lambda: opened("dialog", "Select File to Send")), "the file dialog opens again")
        # The dialog opens with the file chosen last: Enter sends it again.
        events.clear()
        press(KEY_RETURN)
        check(wait_for(lambda: opened("alert", "Error!")), "the refusal's box opens and is announced")
        box = find(application(), lambda node: node.getRoleName() == "alert")
        text = find(box, lambda node: node.getRoleName() == "label" and "closed" in (node.name or ""))
        check(text is not None, "the box's text, with the reason, is there to be read")
        press(KEY_RETURN)
        check(wait_for(lambda: find(application(), lambda node: node.getRoleName() == "alert") is None),
              "Enter closes the box")

        # The help window, by F1: each page a named text.
        press(KEY_F1)
        check(wait_for(lambda: any(kind == "window:activate" and role == "dialog" for kind, role, _ in events)),
              "F1 opens the help window")
        help_window = find(application(), lambda node: node.getRoleName() == "dialog")
        check(find(help_window, lambda node: node.getRoleName() == "combo box" and node.name) is not None,
              "the help window's page list is named")
    finally:
        client.terminate()
        server_process.terminate()
        client.wait(10)
        server_process.wait(10)
    print("%d failed" % len(failures) if failures else "all passed")


main()
sys.exit(1 if failures else 0)
