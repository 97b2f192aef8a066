"""Prints, as JSON, the texts of the labels in the accessible windows of the application named
argv[1]; with argv[2] "selectable", only of those whose text can be selected. Runs under the
system Python, which has the accessibility bindings."""

import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

SELECTABLE = sys.argv[2:] == ["selectable"]


def selectable(label):
    """True when the label's text can be selected (which this selects, unless it has a
    selection already: a label has one at most)."""
    return Atspi.Text.get_n_selections(label) > 0 or \
        Atspi.Text.add_selection(label, 0, Atspi.Text.get_character_count(label))


def labels(node, out, depth=0):
    if node is None or depth > 30:
        return
    try:
        if node.get_role() == Atspi.Role.LABEL and (not SELECTABLE or selectable(node)):
            out.append(node.get_name())
        for i in range(node.get_child_count()):
            labels(node.get_child_at_index(i), out, depth + 1)
    except gi.repository.GLib.Error:
        pass


def main():
    desktop = Atspi.get_desktop(0)
    found = []
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and app.get_name() == sys.argv[1]:
            labels(app, found)
    print(json.dumps(found))


main()
