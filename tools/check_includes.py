#!/usr/bin/env python3
"""Fails on an include in src/ that points up or sideways in the layers.

    tools/check_includes.py [SRC_DIR]     (default: src/ of this checkout)

Every folder of src/ sits in a layer (LAYERS below, lowest first). A file may
include headers of its own folder and of folders in lower layers, never of a
folder in its own layer or a higher one, and never through "../". The build
enforces the same through what each target publishes; this check runs in a
second, before any build, and names every offending line at once.

Exit status: 0 when every include keeps the rule, 1 otherwise (one line per
offence on stderr), 2 on a usage error.
"""

import os
import re
import sys

# Folders of src/ from the lowest layer up; folders on one line are peers and
# may not include one another. A folder not listed takes the layer of its
# nearest listed parent.
LAYERS = [
    ["base", "metrics"],
    ["log", "utils"],
    ["redis"],
    ["rpc/codec"],
    ["rpc/protocol"],
    ["rpc/tls"],
    ["rpc/server", "rpc/client"],
    ["rpc/http"],
    ["registry/store"],
    ["registry/discovery", "registry/plugin"],
    ["servers/monitor"],
    ["servers/micros/common"],
    ["servers/micros/userservices", "servers/micros/notification/proto"],
    ["servers/micros/notification/handler", "servers/micros/notification/config"],
    ["servers/micros/notification/subscribe"],
    ["servers/micros/notification"],
]

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc")


def layer_of(folder):
    """(rank, listed folder) of the layer a folder belongs to, or None."""
    best = None
    for rank, peers in enumerate(LAYERS):
        for listed in peers:
            if folder == listed or folder.startswith(listed + "/"):
                if best is None or len(listed) > len(best[1]):
                    best = (rank, listed)
    return best


def check_file(src, path):
    """Offence texts for one file, path relative to src."""
    offences = []
    own_folder = os.path.dirname(path)
    own = layer_of(own_folder)
    with open(os.path.join(src, path), encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = m.group(1)
            where = f"src/{path}:{number}: #include \"{target}\""
            if target.startswith("../") or "/../" in target:
                offences.append(f"{where}: includes go through the folder of a "
                                "target, never through \"../\"")
                continue
            target_folder = os.path.dirname(target)
            if not target_folder or not os.path.exists(os.path.join(src, target)):
                continue  # a header of this folder or of a library outside src/
            if target_folder == own_folder:
                continue
            theirs = layer_of(target_folder)
            if own is None or theirs is None:
                offences.append(f"{where}: folder {own_folder or '.'} or {target_folder} "
                                "has no layer in tools/check_includes.py")
            elif theirs[0] == own[0]:
                offences.append(f"{where}: sideways include: {own[1]} and {theirs[1]} "
                                "are peers in one layer; move what both need down a layer")
            elif theirs[0] > own[0]:
                offences.append(f"{where}: upward include: {own[1]} is below {theirs[1]}; "
                                "a layer includes only itself and the layers below it")
    return offences


def check_tree(src):
    offences = []
    for root, dirs, files in os.walk(src):
        dirs.sort()
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                offences += check_file(src, os.path.relpath(os.path.join(root, name), src))
    return offences


def main(argv):
    if len(argv) > 2:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    src = argv[1] if len(argv) == 2 else os.path.join(os.path.dirname(__file__), "..", "src")
    if not os.path.isdir(src):
        print(f"check_includes: {src} is not a folder", file=sys.stderr)
        return 2
    offences = check_tree(src)
    for text in offences:
        print(text, file=sys.stderr, flush=True)
    if offences:
        print(f"check_includes: {len(offences)} include(s) break the layer rule "
              "(src/CMakeLists.txt, docs/architecture.md)", file=sys.stderr, flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
