#!/usr/bin/env python3
"""Builds the store packages the skills hub tests install, good and hostile, into argv[1]."""
import os
import sys
import zipfile

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
SKILL = "---\nname: Store skill\ndescription: from the store\n---\n"


def pack(name, members, compression=zipfile.ZIP_DEFLATED):
    with zipfile.ZipFile(os.path.join(out, name + ".zip"), "w", compression) as z:
        for m in members:
            if isinstance(m, zipfile.ZipInfo):
                z.writestr(m, m.comment)
            else:
                z.writestr(m[0], m[1])


def link(name, target):
    info = zipfile.ZipInfo(name)
    info.create_system = 3
    info.external_attr = (0o120777 << 16)
    info.comment = target.encode()
    return info


pack("good", [("SKILL.md", SKILL), ("assets/img.bin", bytes(range(256)) * 4)])
pack("mirrored", [("SKILL.md", SKILL)])
pack("dotdot", [("../escaped.txt", "x"), ("a/../../escaped2.txt", "x"), ("SKILL.md", SKILL)])
pack("absolute", [("/abs.txt", "x"), ("C:\\drive.txt", "x"), ("SKILL.md", SKILL)])
pack("symlink", [link("ssh", "/etc"), ("SKILL.md", SKILL)])
pack("exact", [("SKILL.md", SKILL), ("big.bin", b"e" * 2097152)])
pack("over", [("SKILL.md", SKILL), ("big.bin", b"o" * 2097153)])
pack("bomb", [("SKILL.md", SKILL), ("zeros.bin", b"\0" * (200 << 20))])
pack("many", [("SKILL.md", SKILL)] + [("f/%d" % i, "") for i in range(5000)])
pack("top", [("top/SKILL.md", SKILL)])
pack("pdf", [("SKILL.md", SKILL)])
with open(os.path.join(out, "short.zip"), "wb") as f:
    f.write(b"PK\x03")
with open(os.path.join(out, "mz.zip"), "wb") as f:
    f.write(b"MZ" + b"\0" * 100)
