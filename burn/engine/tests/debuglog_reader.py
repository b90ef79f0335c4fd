#!/usr/bin/python3
"""Reads the engine's debug log file from its layout alone and prints it as JSON.

The file is a sequence of 80-byte lines (time stamp, message from index 9, blanks, a line feed
as the 80th byte) and two closing texts: "Log flushed by timeout.\\n" and "Debug log stopped.\\n".
The last line of each written batch begins with "F" in place of its first digit.
Output, one item a line: "B <count>" opens a batch, "M <message>" each of its lines, "T" the
timeout text, "S" the closing text, "E <text>" a fault in the layout.
"""
import sys

TIMEOUT = b"Log flushed by timeout.\n"
STOPPED = b"Debug log stopped.\n"


def read(data):
    events, errors, batch, stamps = [], [], [], []
    pos = 0
    while pos < len(data):
        if data.startswith(TIMEOUT, pos) and not batch:
            events.append({"text": "timeout"})
            pos += len(TIMEOUT)
            continue
        if data.startswith(STOPPED, pos) and not batch:
            events.append({"text": "stopped"})
            pos += len(STOPPED)
            continue
        line = data[pos:pos + 80]
        if len(line) < 80:
            errors.append("short line at %d" % pos)
            break
        if line[79:80] != b"\n":
            errors.append("no line feed at %d" % (pos + 79))
        stamp = line[:9].decode("latin-1")
        message = line[9:79].decode("latin-1").rstrip(" ")
        batch.append(message)
        stamps.append(stamp)
        pos += 80
        if stamp[0] == "F":
            events.append({"batch": batch, "stamps": stamps})
            batch, stamps = [], []
        elif not stamp[0].isdigit():
            errors.append("bad stamp %r at %d" % (stamp, pos - 80))
    if batch:
        errors.append("%d lines after the last F mark" % len(batch))
    return {"events": events, "errors": errors}


if __name__ == "__main__":
    with open(sys.argv[1], "rb") as f:
        result = read(f.read())
    for event in result["events"]:
        if "batch" in event:
            print("B %d" % len(event["batch"]))
            for message in event["batch"]:
                print("M " + message)
        else:
            print("T" if event["text"] == "timeout" else "S")
    for error in result["errors"]:
        print("E " + error)
