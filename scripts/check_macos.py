#!/usr/bin/env python3
"""Compiles every product source for aarch64-macos with Zig's clang, against
macOS's system headers and libc++, taking each source's definitions and
include folders from the build's compile_commands.json. Called by
check_macos.sh, which provides the toolchain and the library headers.

usage: check_macos.py ZIG BUILD_DIR LIB_INCLUDE WORK_DIR"""
import concurrent.futures
import json
import os
import re
import shlex
import shutil
import subprocess
import sys

TARGET = "aarch64-macos"
JOBS = 2
# Objects of the product's libraries and executable, and of lwIP's library.
PRODUCT_OBJECTS = re.compile(r"^(src/CMakeFiles/[^/]+\.dir/|CMakeFiles/lwip\.dir/)")
# The Linux host's header folders: on the macOS include path they would shadow
# macOS's own headers; the library headers come from LIB_INCLUDE instead.
HOST_INCLUDES = ("/usr/include", "/usr/local/include")


def arguments(entry):
    if "arguments" in entry:
        return list(entry["arguments"])
    return shlex.split(entry["command"])


def is_host_include(path):
    path = os.path.normpath(path)
    return any(path == p or path.startswith(p + "/") for p in HOST_INCLUDES)


def usable_include(path, work):
    """A forced include that the build precompiled for its own compiler: Zig's
    clang cannot read that binary, so it reads a copy of the header alone."""
    if not any(os.path.exists(path + ext) for ext in (".gch", ".pch")):
        return path
    copy = os.path.join(work, "pch", os.path.relpath(path, "/"))
    os.makedirs(os.path.dirname(copy), exist_ok=True)
    shutil.copyfile(path, copy)
    return copy


def flags_of(args, directory, work):
    """The real build's definitions, include folders, forced includes and
    language standard; optimisation, warnings and output are its own."""
    out = []
    i = 1
    while i < len(args):
        a = args[i]
        nxt = args[i + 1] if i + 1 < len(args) else None
        if a == "-Xclang":
            # clang's form of a precompiled header: keep its header alone.
            if nxt == "-include" and i + 3 < len(args) and args[i + 2] == "-Xclang":
                out += ["-include", usable_include(os.path.join(directory, args[i + 3]), work)]
                i += 4
            else:
                i += 2
            continue
        if a in ("-D", "-U"):
            out += [a, nxt]
            i += 2
            continue
        if a.startswith(("-D", "-U", "-std=")):
            out.append(a)
        elif a in ("-I", "-isystem", "-iquote", "-idirafter", "-include"):
            path = os.path.join(directory, nxt)
            if a == "-include":
                out += [a, usable_include(path, work)]
            elif not is_host_include(path):
                out += [a, path]
            i += 2
            continue
        elif a.startswith("-I"):
            path = os.path.join(directory, a[2:])
            if not is_host_include(path):
                out.append("-I" + path)
        i += 1
    return out


def first_error(text):
    for line in text.splitlines():
        if "error:" in line:
            return line.strip()
    lines = [l for l in text.splitlines() if l.strip()]
    return lines[0].strip() if lines else "failed without a message"


def main():
    zig, build, lib_include, work = sys.argv[1:5]
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = json.load(f)

    jobs = {}
    for e in entries:
        args = arguments(e)
        obj = args[args.index("-o") + 1] if "-o" in args else ""
        if not PRODUCT_OBJECTS.match(obj):
            continue
        src = os.path.normpath(os.path.join(e["directory"], e["file"]))
        tool = "cc" if src.endswith(".c") else "c++"
        flags = flags_of(args, e["directory"], work)
        if tool == "c++" and not any(f.startswith("-std=") for f in flags):
            flags.append("-std=c++20")
        # No debug information: a third of the objects' size, and a bit faster.
        jobs[src] = [zig, tool, "-target", TARGET] + flags + ["-isystem", lib_include, "-g0", "-c", src]
    if not jobs:
        print("macOS check: no product source in %s/compile_commands.json" % build, file=sys.stderr)
        return 1

    logs = os.path.join(work, "logs")
    objs = os.path.join(work, "obj")
    shutil.rmtree(logs, ignore_errors=True)
    os.makedirs(logs)
    os.makedirs(objs, exist_ok=True)

    def shown(src):
        rel = os.path.relpath(src, root)
        return src if rel.startswith("..") else rel

    def compile_one(item):
        n, (src, cmd) = item
        # A real file rather than /dev/null: Zig may copy its cached object
        # over the output path.
        obj = os.path.join(objs, "%d.o" % n)
        r = subprocess.run(cmd + ["-o", obj], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           text=True, errors="replace")
        if r.returncode == 0:
            os.remove(obj)
            return src, None
        log = os.path.join(logs, os.path.basename(src) + ".%d.log" % n)
        with open(log, "w") as f:
            f.write(shlex.join(cmd + ["-o", obj]) + "\n\n" + r.stdout)
        return src, first_error(r.stdout).replace(root + "/", "")

    failed = 0
    with concurrent.futures.ThreadPoolExecutor(JOBS) as pool:
        for src, err in pool.map(compile_one, enumerate(sorted(jobs.items()))):
            if err is not None:
                failed += 1
                print("FAIL %s: %s" % (shown(src), err))
    if failed:
        print("(whole compiler output of each failure: %s)" % logs)
    c_count = sum(1 for src in jobs if src.endswith(".c"))
    print("macOS arm64: %d of %d sources compile (%d C++, %d C)"
          % (len(jobs) - failed, len(jobs), len(jobs) - c_count, c_count))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
