#!/usr/bin/python3
"""Reads a sway or i3 layout tree (swaymsg/i3-msg -t get_tree) from standard input and prints, as
JSON, what the window manager made of the window named TITLE: whether it floats, whether it has the
focus, its outer rectangle, its content size and the rectangle of its workspace (the output less
its bars). Exits 1 when there is
no such window.

  tree.py TITLE
"""
import json
import sys


def find(node, title, floating, area):
    if node.get("type") == "workspace":
        area = node["rect"]
    if node.get("name") == title and (node.get("pid") or node.get("window")):
        return node, floating, area
    for key, floats in (("nodes", floating), ("floating_nodes", True)):
        for child in node.get(key, []):
            found = find(child, title, floats or child.get("floating") in ("auto_on", "user_on"), area)
            if found:
                return found
    return None


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    found = find(json.load(sys.stdin), argv[1], False, None)
    if not found:
        return 1
    node, floating, area = found
    print(json.dumps({
        "floating": floating,
        "focused": node.get("focused", False),
        "rect": node["rect"],
        "content": [node["window_rect"]["width"], node["window_rect"]["height"]],
        "area": area,
    }))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
