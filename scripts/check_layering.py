#!/usr/bin/python3
"""Checks that the source folders depend on each other only as docs/ARCHITECTURE.md
draws it: every "folder/file.h" include in src/<folder> names the folder itself or
one below it, and the tvx_<folder> libraries that src/*/CMakeLists.txt link reach
exactly the folders below each one. Prints one line per finding and exits 1 on any.
  usage: scripts/check_layering.py [ROOT]   (default: the checkout holding this script)
"""
import os
import re
import sys

# The folders each src/ folder links directly, as drawn in docs/ARCHITECTURE.md; a
# folder may use those and everything below them. Change both together.
LAYERS = {
    "cli": ["pipeline", "selfcheck"],
    "pipeline": ["io", "engine"],
    "selfcheck": ["engine"],
    "engine": ["processing", "tokenizer"],
    "processing": ["runtime"],
    "runtime": ["core"],
    "io": ["platform"],
    "core": ["platform"],
    "tokenizer": ["platform"],
    "platform": [],
}

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".inc")
INCLUDE = re.compile(r'^\s*#\s*include\s*["<]([^">]+)[">]')
LIBRARY = re.compile(r"tvx_library\(\s*([^\s)]+)([^)]*)\)")


def closure(direct):
    """Every folder reachable from each folder through `direct`, itself left out."""
    reach = {}

    def walk(folder, seen):
        for below in direct.get(folder, []):
            if below not in seen:
                seen.add(below)
                walk(below, seen)
        return seen

    for folder in direct:
        reach[folder] = walk(folder, set())
    return reach


def cmake_links(src):
    """The tvx_<folder> libraries each folder's CMakeLists.txt links, as folders; None
    for a folder that declares no library."""
    links = {}
    for folder in sorted(os.listdir(src)):
        path = os.path.join(src, folder, "CMakeLists.txt")
        if not os.path.isfile(path):
            continue
        with open(path, encoding="utf-8") as f:
            text = re.sub(r"#[^\n]*", "", f.read())
        for name, deps in LIBRARY.findall(text):
            if name == "tvx_" + folder:
                links[folder] = [d[len("tvx_"):] for d in deps.split() if d[len("tvx_"):] in LAYERS]
    return links


def check_links(src, allowed, findings):
    links = cmake_links(src)
    linked = closure(links)
    for folder in sorted(LAYERS):
        where = "src/%s/CMakeLists.txt" % folder
        if folder not in links:
            findings.append("%s: no tvx_library(tvx_%s ...), which the layering expects" % (where, folder))
            continue
        for extra in sorted(linked[folder] - allowed[folder]):
            findings.append("%s: tvx_%s links its way to tvx_%s, which the layering does not let %s use"
                            % (where, folder, extra, folder))
        for short in sorted(allowed[folder] - linked[folder]):
            findings.append("%s: tvx_%s does not link its way to tvx_%s, which the layering lets %s use"
                            % (where, folder, short, folder))


def check_includes(root, src, allowed, findings):
    """Returns how many files were read."""
    files = 0
    for folder in sorted(os.listdir(src)):
        if not os.path.isdir(os.path.join(src, folder)):
            continue
        if folder not in LAYERS:
            findings.append("src/%s: a folder the layering does not know; add it to LAYERS in scripts/check_layering.py and to "
                            "docs/ARCHITECTURE.md" % folder)
            continue
        for dirpath, dirnames, filenames in os.walk(os.path.join(src, folder)):
            dirnames.sort()
            for name in sorted(filenames):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(dirpath, name)
                files += 1
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        match = INCLUDE.match(line)
                        if not match or "/" not in match.group(1):
                            continue
                        target = match.group(1).split("/")[0]
                        if target not in LAYERS or target == folder or target in allowed[folder]:
                            continue
                        where = "%s:%d: include \"%s\"" % (os.path.relpath(path, root), number, match.group(1))
                        if folder in allowed[target]:
                            findings.append("%s points up from folder %s to %s" % (where, folder, target))
                        else:
                            findings.append("%s points across from folder %s to %s, which %s does not depend on"
                                            % (where, folder, target, folder))
    return files


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    src = os.path.join(root, "src")
    if not os.path.isdir(src):
        print("layering: no src/ folder in %s" % root, file=sys.stderr)
        return 1
    allowed = closure(LAYERS)
    findings = []
    files = check_includes(root, src, allowed, findings)
    check_links(src, allowed, findings)
    for finding in findings:
        print(finding)
    if findings:
        print("layering: %d finding(s) above; the folders' order is drawn in docs/ARCHITECTURE.md" % len(findings),
              file=sys.stderr)
        return 1
    print("layering: %d files in %d folders include only their own folder and the ones below it, "
          "and the libraries link the same" % (files, len(LAYERS)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
