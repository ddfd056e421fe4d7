#!/usr/bin/python3
"""Checks that the source folders depend on each other only as docs/ARCHITECTURE.md
draws it:
- an include in a file of src/<folder> reaches a file of that folder or of one below
  it. It is resolved as the compiler does: a quoted include against the including
  file's own folder first, then against src/ (the one include root), so "../x/y.h"
  is judged by the folder it lands in; one that names no file is judged by every
  place it could name;
- a link of a tvx_<folder> library names a library below it, directly or through
  other targets, whatever their names, aliases among them. Every tvx_library(...),
  target_link_libraries(...) and add_library(... ALIAS ...) call in every
  CMakeLists.txt and .cmake file of the checkout is read (hidden and build folders
  left out); a link through a variable is not seen;
- each library links every library the graph draws just below it.
Prints one line per finding, once, with its file and line, and exits 1 on any.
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

INCLUDE = re.compile(r'^\s*#\s*include\s*(["<])([^">]+)[">]')
# CMake's lexical pieces: bracket and line comments, quoted and bracket arguments,
# parentheses and unquoted arguments ('#' and '"' cannot occur inside one).
CMAKE_TOKEN = re.compile(r'(?P<comment>#\[(?P<ce>=*)\[.*?\](?P=ce)\]|#[^\n]*)'
                         r'|"(?P<quoted>(?:\\.|[^"\\])*)"'
                         r'|\[(?P<be>=*)\[(?P<bracket>.*?)\](?P=be)\]'
                         r'|(?P<paren>[()])'
                         r'|(?P<unquoted>[^\s()#"]+)', re.S)
COMMAND_NAME = re.compile(r"[A-Za-z_]\w*")
LINK_COMMANDS = ("tvx_library", "target_link_libraries")
# A target's name, as the first argument of a call that links it.
TARGET_NAME = re.compile(r"[A-Za-z_][\w.+-]*(?:::[\w.+-]+)*")
# What may name a target in an argument, also inside a generator expression; not a
# variable reference such as ${tvx_x}. Words that name no target read are passed over.
TARGET = re.compile(r"(?<![\w{.+-])(?<!::)[A-Za-z_][\w.+-]*(?:::[\w.+-]+)*")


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


def direction(folder, target, allowed):
    """Why `folder` may not use `target`, or None when it may."""
    if target == folder or target in allowed[folder]:
        return None
    return "up" if folder in allowed[target] else "across"


# ---- includes ---------------------------------------------------------------------------


def folder_of(src, path):
    """The src/ folder holding `path`, or None for a path outside every src/ folder."""
    rel = os.path.relpath(path, src)
    parts = rel.split(os.sep)
    if parts[0] == os.pardir or len(parts) < 2:
        return None
    return parts[0]


def include_folders(src, including, name, quoted):
    """The src/ folders an include of `name` in the file `including` may reach: the one
    of the file it finds, or, when it finds none, those of every place it could name."""
    bases = ([os.path.dirname(including)] if quoted else []) + [src]
    places = [os.path.join(base, name) for base in bases]
    found = next((p for p in places if os.path.isfile(p)), None)
    if found is not None:
        places = [os.path.realpath(found)]  # ".." taken as the system takes it, after links
    folders = (folder_of(src, os.path.normpath(p)) for p in places)
    return [f for f in folders if f is not None]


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
                if is_cmake_file(name):
                    continue
                path = os.path.join(dirpath, name)
                files += 1
                check_file_includes(root, src, folder, path, allowed, findings)
    return files


def check_file_includes(root, src, folder, path, allowed, findings):
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            quoted, name = match.group(1) == '"', match.group(2)
            for target in include_folders(src, path, name, quoted):
                way = direction(folder, target, allowed) if target in LAYERS else None
                if way is None:
                    continue
                where = "%s:%d: include \"%s\"" % (os.path.relpath(path, root), number, name)
                if way == "up":
                    findings.append("%s points up from folder %s to %s" % (where, folder, target))
                else:
                    findings.append("%s points across from folder %s to %s, which %s does not depend on"
                                    % (where, folder, target, folder))
                break


# ---- links ------------------------------------------------------------------------------


def is_cmake_file(name):
    return name == "CMakeLists.txt" or name.endswith(".cmake")


def cmake_files(root):
    """Every CMakeLists.txt and .cmake file under `root`, leaving out hidden folders and
    build folders (those holding a CMakeCache.txt)."""
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames if not d.startswith(".")
                             and not os.path.isfile(os.path.join(dirpath, d, "CMakeCache.txt")))
        for name in sorted(filenames):
            if is_cmake_file(name):
                yield os.path.join(dirpath, name)


def cmake_calls(text):
    """Each command call in CMake source `text`: its name, and its arguments as
    (text, line) pairs, nested parentheses flattened."""
    calls = []
    line, at = 1, 0
    name = None  # outside a call, the last word: a command's name if "(" follows
    call = None  # (name, arguments) of the call being read
    depth = 0
    for token in CMAKE_TOKEN.finditer(text):
        line += text.count("\n", at, token.start())
        at = token.start()
        if token.group("comment") is not None:
            continue
        paren = token.group("paren")
        if call is None:
            if paren == "(" and name is not None:
                call, depth = (name, []), 1
            unquoted = token.group("unquoted")
            name = unquoted if unquoted is not None and COMMAND_NAME.fullmatch(unquoted) else None
        elif paren is not None:
            depth += 1 if paren == "(" else -1
            if depth == 0:
                calls.append(call)
                call = None
        else:
            argument = next(token.group(kind) for kind in ("quoted", "bracket", "unquoted")
                            if token.group(kind) is not None)
            call[1].append((argument, line))
    return calls


def cmake_links(root):
    """Each project target's links, as {target: [(linked target, file, line)]}, and where
    each tvx_library(...) call is, as {target: (file, line)}."""
    links = {}
    declared = {}
    for path in cmake_files(root):
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        where = os.path.relpath(path, root)
        for command, arguments in cmake_calls(text):
            command = command.lower()
            if command == "add_library" and len(arguments) == 3 and arguments[1][0] == "ALIAS":
                links.setdefault(arguments[0][0], []).append((arguments[2][0], where, arguments[2][1]))
                continue
            if command not in LINK_COMMANDS or not arguments or not TARGET_NAME.fullmatch(arguments[0][0]):
                continue
            target, line = arguments[0]
            if command == "tvx_library":
                declared.setdefault(target, (where, line))
            for argument, argument_line in arguments[1:]:
                for linked in TARGET.findall(argument):
                    links.setdefault(target, []).append((linked, where, argument_line))
    return links, declared


def folder_targets_reached(links, target):
    """The folders whose tvx_<folder> library `target` is or leads to through targets
    that are not folder libraries."""
    reached, seen, todo = set(), set(), [target]
    while todo:
        current = todo.pop()
        if current in seen:
            continue
        seen.add(current)
        folder = current[len("tvx_"):] if current.startswith("tvx_") else None
        if folder in LAYERS:
            reached.add(folder)
        else:
            todo.extend(linked for linked, _, _ in links.get(current, []))
    return reached


def check_links(root, allowed, findings):
    links, declared = cmake_links(root)
    reported = set()
    for folder in sorted(LAYERS):
        library = "tvx_" + folder
        if library not in declared:
            findings.append("src/%s/CMakeLists.txt: no tvx_library(%s ...), which the layering expects"
                            % (folder, library))
            continue
        linked = set()
        for target, where, line in links.get(library, []):
            for below in sorted(folder_targets_reached(links, target)):
                linked.add(below)
                way = direction(folder, below, allowed)
                if way is None or (where, line, library, below) in reported:
                    continue
                reported.add((where, line, library, below))
                named = "tvx_" + below if target == "tvx_" + below else "tvx_%s (through %s)" % (below, target)
                if way == "up":
                    findings.append("%s:%d: %s links %s, which is above it" % (where, line, library, named))
                else:
                    findings.append("%s:%d: %s links %s, across to a folder %s does not depend on"
                                    % (where, line, library, named, folder))
        where, line = declared[library]
        for below in LAYERS[folder]:
            if below not in linked:
                findings.append("%s:%d: %s does not link tvx_%s, which the graph draws below it"
                                % (where, line, library, below))


def main():
    root = os.path.realpath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    src = os.path.join(root, "src")
    if not os.path.isdir(src):
        print("layering: no src/ folder in %s" % root, file=sys.stderr)
        return 1
    allowed = closure(LAYERS)
    findings = []
    files = check_includes(root, src, allowed, findings)
    check_links(root, allowed, findings)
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
