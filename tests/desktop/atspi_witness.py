#!/usr/bin/python3
"""What an assistive technology finds on the accessibility bus, for the desktop tests.

  atspi_witness.py fields   prints, one JSON list a line, the role and name of every control in
                            the web pages of the running applications, as a screen reader lists them;
  atspi_witness.py listen   prints, one line each and at once, the text of every notification that
                            is shown or announcement that is made, as a screen reader (Orca) speaks
                            them, until it is ended.
"""
import json
import sys

import pyatspi
from gi.repository import GLib

CONTROLS = {"entry", "spin button", "combo box", "password text", "push button", "toggle button", "check box"}


def walk(node, depth, inside_page):
    if node is None or depth > 60:
        return
    try:
        role = node.getRoleName()
        name = node.name
        count = node.childCount
    except Exception:  # an object that went away while it was read
        return
    inside_page = inside_page or role == "document web"
    if inside_page and role in CONTROLS:
        print(json.dumps([role, name]))
    for i in range(count):
        try:
            child = node.getChildAtIndex(i)
        except Exception:
            continue
        walk(child, depth + 1, inside_page)


def fields():
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        application = desktop.getChildAtIndex(i)
        if application is not None:
            walk(application, 0, False)


def heard(event):
    try:
        if event.type.startswith("object:announcement"):
            print("announcement " + str(event.any_data), flush=True)
            return
        source = event.source
        # Orca speaks a notification that becomes shown, if it can read its states.
        if event.detail1 and source.getRole() == pyatspi.ROLE_NOTIFICATION and not source.getState().isEmpty():
            print("notification " + source.name, flush=True)
    except Exception as problem:  # an object that went away while it was read
        print("unreadable " + str(problem), flush=True)


def listen():
    pyatspi.Registry.registerEventListener(heard, "object:state-changed:showing", "object:announcement")
    print("listening", flush=True)
    pyatspi.Registry.start()


{"fields": fields, "listen": listen}[sys.argv[1]]()
