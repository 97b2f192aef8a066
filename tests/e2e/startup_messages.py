"""Prints every X11 startup-notification message sent on the display, one line each
("new: ID=... NAME=...", "remove: ID=..."), as a window manager receives them: client messages
of type _NET_STARTUP_INFO_BEGIN and _NET_STARTUP_INFO to the root window, 20 bytes each, a
message ending at its first NUL byte. Prints "ready" once it listens. Runs until killed."""

import ctypes
import ctypes.util
import sys

CLIENT_MESSAGE = 33
PROPERTY_CHANGE_MASK = 1 << 22


class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5)]  # 20 bytes, long-aligned


class Event(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("client", ClientMessage), ("pad", ctypes.c_long * 24)]


def main():
    x = ctypes.CDLL(ctypes.util.find_library("X11"))
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
    x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(Event)]
    x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    display = x.XOpenDisplay(None)
    if not display:
        sys.exit("cannot open the display")
    begin = x.XInternAtom(display, b"_NET_STARTUP_INFO_BEGIN", 0)
    more = x.XInternAtom(display, b"_NET_STARTUP_INFO", 0)
    x.XSelectInput(display, x.XDefaultRootWindow(display), PROPERTY_CHANGE_MASK)
    x.XSync(display, 0)
    print("ready", flush=True)
    pending = {}  # sending window -> bytes so far
    event = Event()
    while True:
        x.XNextEvent(display, ctypes.byref(event))
        if event.type != CLIENT_MESSAGE or event.client.message_type not in (begin, more):
            continue
        chunk = ctypes.string_at(ctypes.addressof(event) + ClientMessage.data.offset, 20)
        sender = event.client.window
        if event.client.message_type == begin:
            pending[sender] = b""
        elif sender not in pending:
            continue
        pending[sender] += chunk
        if b"\0" in pending[sender]:
            text = pending.pop(sender).split(b"\0", 1)[0]
            print(text.decode("utf-8", "replace"), flush=True)


if __name__ == "__main__":
    main()
