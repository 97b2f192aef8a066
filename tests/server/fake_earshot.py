#!/usr/bin/env python3
"""Stands in for earshot in the application server's tests."""
import json
import os
import sys


def reply(value):
    sys.stdout.write(json.dumps(value) + "\n")
    sys.stdout.flush()


if len(sys.argv) < 2:
    reply([{"key": "app:87:512", "label": "Music (512)"}, {"key": "device:85", "label": "Studio"}])
elif sys.argv[1] == "app:87:512":
    reply({"input": "Quillmere Input 3F2A9C10", "output": "Quillmere Input 3F2A9C10"})
    sys.stdin.read()
    with open(os.environ["FAKE_EARSHOT_RELEASED"], "a") as f:
        f.write("released\n")
elif sys.argv[1] == "device:85":
    reply({"input": "Studio", "output": "Speakers"})
else:
    reply({"error": "Source unavailable. Play audio in the source app and refresh the list."})
    sys.exit(1)
