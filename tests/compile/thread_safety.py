#!/usr/bin/env python3
"""Runs clang's thread-safety analysis, lock order included, over every source of the
plug-in as the build compiles it (its defines and include paths from the build tree's
compile_commands.json), whatever compiler that tree uses: the developer's everyday gcc
build meets a lock misused as soon as the tests run, not first in CI.

usage: thread_safety.py <clang++> <build tree> <source root>"""
import concurrent.futures
import json
import os
import shlex
import subprocess
import sys

clang, tree, root = sys.argv[1:4]
plugin = os.path.join(os.path.realpath(root), "plugin") + os.sep

with open(os.path.join(tree, "compile_commands.json")) as f:
    entries = json.load(f)

# One compile per source, of the plug-in's own sources only.
sources = {}
for entry in entries:
    path = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
    if path.startswith(plugin) and path not in sources:
        sources[path] = entry

if not sources:
    sys.exit(f"thread_safety: no plug-in source in {tree}/compile_commands.json")


def kept_flags(entry):
    words = shlex.split(entry["command"]) if "command" in entry else entry["arguments"]
    kept, take_next = [], False
    for word in words[1:]:
        if take_next:
            kept.append(word)
            take_next = False
        elif word in ("-isystem", "-I", "-D", "-include"):
            kept.append(word)
            take_next = True
        elif word.startswith(("-D", "-I", "-std=")):
            kept.append(word)
    return kept


def check(path):
    entry = sources[path]
    command = [clang, "-fsyntax-only", "-Wthread-safety", "-Wthread-safety-beta",
               "-Werror=thread-safety", "-Wno-unknown-warning-option"] + kept_flags(entry) + [path]
    result = subprocess.run(command, cwd=entry["directory"], capture_output=True, text=True)
    return path, result.returncode, result.stderr


failed = 0
with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
    for path, status, errors in pool.map(check, sorted(sources)):
        name = os.path.relpath(path, root)
        if status != 0:
            failed += 1
            print(f"{name}: refused\n{errors}")
        else:
            print(f"{name}: checked")

print(f"thread_safety: {len(sources)} sources, {failed} refused")
sys.exit(1 if failed else 0)
