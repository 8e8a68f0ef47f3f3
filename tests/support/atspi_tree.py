#!/usr/bin/python3
"""Prints the AT-SPI tree of one application as JSON: {"role", "name", "description", "showing",
"text" (null without a text interface), "children"} for every accessible object, read from the accessibility registry of the session.

    atspi_tree.py APPLICATION-NAME

Exits 2 when no application of that name is registered."""
import json
import sys

import pyatspi


def node(accessible, depth=0):
    children = []
    if depth < 40:
        for i in range(accessible.childCount):
            child = accessible.getChildAtIndex(i)
            if child is not None:
                children.append(node(child, depth + 1))
    try:
        text = accessible.queryText()
        content = text.getText(0, text.characterCount)
    except NotImplementedError:
        content = None
    return {
        "role": accessible.getRoleName(),
        "text": content,
        "name": accessible.name or "",
        "description": accessible.description or "",
        "showing": accessible.getState().contains(pyatspi.STATE_SHOWING),
        "children": children,
    }


def main():
    wanted = sys.argv[1]
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and app.name == wanted:
            json.dump(node(app), sys.stdout)
            return 0
    names = [desktop.getChildAtIndex(i).name for i in range(desktop.childCount) if desktop.getChildAtIndex(i)]
    print("no application %r among %r" % (wanted, names), file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
