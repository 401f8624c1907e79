# Reads a relay deploy pack with Python's own ZIP and TOML readers and prints what it found as one
# JSON object, so the C++ test compares it against what the pack must hold.
import json
import sys
import tomllib
import zipfile

pack, script_path = sys.argv[1], sys.argv[2]
out = {}
with zipfile.ZipFile(pack) as z:
    out["bad"] = z.testzip()  # the first entry whose CRC does not check, or None
    out["comment"] = z.comment.decode()
    entries = []
    for info in z.infolist():
        entries.append({
            "name": info.filename,
            "stored": info.compress_type == zipfile.ZIP_STORED,
            "date": list(info.date_time),
            "flags": info.flag_bits,
            "made_by": info.create_version,
            "needed": info.extract_version,
            "system": info.create_system,
            "external": info.external_attr,
            "internal": info.internal_attr,
            "extra": info.extra.hex(),
            "comment": info.comment.decode(),
            "size": info.file_size,
            "compressed": info.compress_size,
        })
    out["entries"] = entries
    with open(script_path, "rb") as f:
        out["script_same"] = z.read("quilm-relay/src/index.js") == f.read()
    toml_text = z.read("quilm-relay/wrangler.toml").decode()
    out["toml_lines"] = len(toml_text.split("\n")) - 1
    out["toml_lf_only"] = "\r" not in toml_text
    t = tomllib.loads(toml_text)
    out["toml"] = t
    readme = z.read("quilm-relay/README.txt").decode()
    out["readme_first"] = readme.split("\n")[:2]
print(json.dumps(out, ensure_ascii=False))
