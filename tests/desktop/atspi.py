#!/usr/bin/python3
"""The agent's dialogs as a screen reader finds them on the session's AT-SPI bus.

  atspi.py dialog TITLE            waits until the window named TITLE is active and one of its
                                   controls has the focus; prints what a screen reader reads as JSON
  atspi.py sensitive TITLE BUTTON  waits until the button named BUTTON takes presses
  atspi.py focused TITLE NAME      waits until the control named NAME has the focus
  atspi.py active TITLE            waits until the window named TITLE (any program's) is active
  atspi.py windows                 prints every program's windows and whether they are active

Exits 1 when that does not happen within a bound (the desktop test's failure), 2 on bad usage.
"""
import json
import sys
import time

import pyatspi

BOUND_SECONDS = 30


def walk(accessible, depth=0):
    if accessible is None or depth > 12:
        return
    yield accessible
    for index in range(accessible.childCount):
        yield from walk(accessible.getChildAtIndex(index), depth + 1)


def window(title):
    desktop = pyatspi.Registry.getDesktop(0)
    for index in range(desktop.childCount):
        application = desktop.getChildAtIndex(index)
        if application is None:
            continue
        for child in range(application.childCount):
            candidate = application.getChildAtIndex(child)
            if candidate is not None and candidate.name == title:
                return candidate
    return None


def has(accessible, state):
    return accessible.getState().contains(state)


def describe(accessible):
    return {"role": accessible.getRoleName(), "name": accessible.name, "description": accessible.description}


def read(title):
    found = window(title)
    if found is None or not has(found, pyatspi.STATE_ACTIVE):
        return None
    focused = [a for a in walk(found) if a is not found and has(a, pyatspi.STATE_FOCUSED)]
    if not focused:
        return None
    extents = found.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    shown = [a for a in walk(found) if a is not found and has(a, pyatspi.STATE_SHOWING)]
    result = describe(found)
    result["size"] = [extents.width, extents.height]
    result["focused"] = describe(focused[0])
    result["labels"] = [a.name for a in shown if a.getRoleName() == "label" and a.name]
    result["buttons"] = [a.name for a in shown if a.getRoleName() == "push button"]
    return result


def sensitive(title, button):
    found = window(title)
    if found is None:
        return None
    for accessible in walk(found):
        if accessible.getRoleName() == "push button" and accessible.name == button:
            return {"button": button} if has(accessible, pyatspi.STATE_SENSITIVE) else None
    return None


def focused(title, name):
    reading = read(title)
    return reading if reading is not None and reading["focused"]["name"] == name else None


def windows():
    desktop = pyatspi.Registry.getDesktop(0)
    for index in range(desktop.childCount):
        application = desktop.getChildAtIndex(index)
        for child in range(application.childCount if application is not None else 0):
            found = application.getChildAtIndex(child)
            if found is not None:
                print("%s: %r%s" % (application.name, found.name, " (active)" if has(found, pyatspi.STATE_ACTIVE) else ""))
    return 0


def main(argv):
    if argv[1:] == ["windows"]:
        return windows()
    if len(argv) == 3 and argv[1] == "dialog":
        look = lambda: read(argv[2])
    elif len(argv) == 4 and argv[1] == "sensitive":
        look = lambda: sensitive(argv[2], argv[3])
    elif len(argv) == 3 and argv[1] == "active":
        look = lambda: (lambda found: {"active": argv[2]} if found and has(found, pyatspi.STATE_ACTIVE) else None)(
            window(argv[2]))
    elif len(argv) == 4 and argv[1] == "focused":
        look = lambda: focused(argv[2], argv[3])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    deadline = time.monotonic() + BOUND_SECONDS
    while True:
        try:
            result = look()
        except Exception:  # a window that goes away while it is read: look again
            result = None
        if result is not None:
            print(json.dumps(result))
            return 0
        if time.monotonic() > deadline:
            print("atspi.py: not found: " + " ".join(argv[1:]), file=sys.stderr)
            return 1
        time.sleep(0.1)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
