#!/usr/bin/env python3
"""Copies what the codex program writes to standard output unchanged, and appends it to the
recording named by the first argument. In the recording, the long instruction texts the program
sends about itself (its plan-mode and base instructions) are replaced by a short mark: they change
with every codex release and play no part in how a stream is handled. Lines without them are kept
byte for byte. With --scrub FILE, rewrites an existing recording the same way instead."""
import json
import sys

MARK = "(instructions of the codex program, left out of the recording)"
KEYS = ("developer_instructions", "base_instructions")


def scrub(value):
    if isinstance(value, dict):
        for k, v in value.items():
            if k in KEYS and isinstance(v, str):
                value[k] = MARK
            elif k in KEYS and isinstance(v, dict) and isinstance(v.get("text"), str):
                v["text"] = MARK
            else:
                scrub(v)
    elif isinstance(value, list):
        for v in value:
            scrub(v)


def recorded(line: bytes) -> bytes:
    if not any(k.encode() in line for k in KEYS):
        return line
    try:
        value = json.loads(line)
    except ValueError:
        return line
    scrub(value)
    return json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode() + b"\n"


def main() -> None:
    if sys.argv[1] == "--scrub":
        with open(sys.argv[2], "rb") as f:
            lines = f.readlines()
        with open(sys.argv[2], "wb") as f:
            f.writelines(recorded(l) for l in lines)
        return
    with open(sys.argv[1], "ab") as out:
        for line in sys.stdin.buffer:
            sys.stdout.buffer.write(line)
            sys.stdout.buffer.flush()
            out.write(recorded(line))
            out.flush()


main()
