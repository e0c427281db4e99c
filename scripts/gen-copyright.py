#!/usr/bin/env python3
"""Writes the package's copyright file from what the build put into the binary.

corvane's own statement (deploy/debian/copyright) comes first. Then, for every
library whose code the binary holds, the copyright and licence statements that its
Debian package gives, in the same machine-readable format, each library's paragraphs
under third-party/<source package>/:

- the archives it linked in: the archive members the linker took, read from its map
  file (-Wl,-Map), so that a library no longer linked drops out by itself;
- the header-only libraries it compiled in: the headers that the objects it linked
  included, read from ninja's dependency log, and owned by a package that ships no
  library file. Only their paragraphs that cover those headers are kept (Boost's
  file covers all of Boost).

The libraries it loads at run time are named only: their packages carry their own
statements. Left out are the compiler's runtime (gcc-N), the C library (glibc) and
the kernel's UAPI headers (linux): their licences' exceptions (the GCC Runtime
Library Exception, glibc's for its static parts, the kernel's system-call note) ask
nothing of a program built with them.

usage: gen-copyright.py --own FILE --binary FILE --link-map FILE --build-dir DIR
                        --ninja PROGRAM --output FILE
"""

import argparse
import os
import re
import subprocess
import sys

# Where a header under /usr/include (boost/asio/io_context.hpp) may sit in its source
# tree, as the Files patterns of a package's copyright name it: at the top, under
# include/ or single_include/, or in a modular tree like Boost's
# (libs/asio/include/boost/asio/io_context.hpp).
HEADER_SOURCE_PREFIXES = ("", "include/", "single_include/", "libs/{module}/include/")
LEFT_OUT_SOURCES = re.compile(r"gcc-[0-9]+|glibc|linux")
LIBRARY_FILE = re.compile(r"/lib[^/]*\.(a|so(\.[0-9]+)*)$")


class Failure(Exception):
    pass


def run(*command):
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        raise Failure(f"{' '.join(command[:2])} failed: {result.stderr.strip()}")
    return result.stdout


# --- What the binary holds ---------------------------------------------------------

def linked_members(map_path):
    """{archive: {member, ...}} of the archive members the linker took.

    GNU ld lists them first, under "Archive member included to satisfy reference
    by file (symbol)", one "archive(member)" line each, before the memory map.
    """
    members = {}
    entry = re.compile(r"^(\S+\.a)\(([^)]+)\)")
    in_list = False
    with open(map_path, errors="replace") as f:
        for line in f:
            if line.startswith("Archive member included"):
                in_list = True
                continue
            if in_list and re.match(r"^(Discarded input sections|Allocating common symbols|"
                                    r"Memory Configuration)", line):
                break
            m = entry.match(line) if in_list else None
            if m:
                members.setdefault(m.group(1), set()).add(m.group(2))
    if not members:
        raise Failure(f"{map_path} lists no archive member: not a GNU ld map file?")
    return members


def loaded_objects(map_path):
    """The object files given to the linker directly (LOAD lines)."""
    objects = set()
    with open(map_path, errors="replace") as f:
        for line in f:
            if line.startswith("LOAD ") and line.rstrip().endswith(".o"):
                objects.add(line[5:].strip())
    return objects


def compiled_headers(ninja, build_dir, members, objects):
    """The absolute header paths that the linked objects of the build included."""
    own = {}  # object folder of one of our archives -> the members linked from it
    for archive, names in members.items():
        path = os.path.relpath(os.path.join(build_dir, archive), build_dir)
        if path.startswith(".."):
            continue
        name = os.path.basename(path)[3:-2]  # libcorvane_util.a -> corvane_util
        own[os.path.join(os.path.dirname(path), "CMakeFiles", name + ".dir") + "/"] = names
    deps = run(ninja, "-C", build_dir, "-t", "deps")
    headers = set()
    keep = False
    for line in deps.splitlines():
        if line and not line[0].isspace():
            target = line.split(":", 1)[0]
            keep = target in objects or any(
                target.startswith(folder) and os.path.basename(target) in names
                for folder, names in own.items())
            continue
        path = line.strip()
        if keep and path.startswith("/"):
            headers.add(path)
    if not headers:
        raise Failure(f"ninja's log in {build_dir} names no header of the linked objects")
    return headers


def needed_libraries(binary):
    """The absolute paths of the shared libraries the binary loads."""
    names = re.findall(r"\(NEEDED\).*\[(.+)\]", run("readelf", "-d", binary))
    cache = {}
    for line in run("ldconfig", "-p").splitlines()[1:]:
        soname, _, path = line.strip().partition(" => ")
        cache.setdefault(soname.split(" ")[0], path)
    return [cache[n] for n in names if n in cache]


# --- Packages ----------------------------------------------------------------------

def owners(paths):
    """{path: package} for the paths a package owns; both forms of a merged /usr."""
    candidates = {}
    for p in paths:
        for c in (p, "/usr" + p, p[4:] if p.startswith("/usr/") else None):
            if c:
                candidates[c] = p
    result = subprocess.run(["dpkg", "-S", *sorted(candidates)], capture_output=True,
                            text=True)
    found = {}
    for line in result.stdout.splitlines():
        if line.startswith("diversion "):
            continue
        package, _, path = line.partition(": ")
        if path in candidates:
            found.setdefault(candidates[path], package.split(",")[0].split(":")[0])
    return found


def package_info(packages):
    """{package: (version, source package)}."""
    out = run("dpkg-query", "-W", "-f", "${Package}\t${Version}\t${source:Package}\n",
              *sorted(packages))
    info = {}
    for line in out.splitlines():
        package, version, source = line.split("\t")
        info[package] = (version, source or package)
    return info


def ships_library(package):
    return any(LIBRARY_FILE.search(p) for p in run("dpkg", "-L", package).splitlines())


# --- The machine-readable copyright format -------------------------------------------

def paragraphs(text):
    """The paragraphs of a copyright file: lists of [name, value lines] fields."""
    result, fields = [], []
    for line in text.splitlines():
        if not line.strip():
            if fields:
                result.append(fields)
            fields = []
        elif line[0] in " \t" and fields:
            fields[-1][1].append(line)
        elif ":" in line:
            name, _, value = line.partition(":")
            fields.append([name.strip(), [value.strip()]])
    if fields:
        result.append(fields)
    return result


def field(paragraph, name):
    for key, value in paragraph:
        if key.lower() == name.lower():
            return value
    return None


def render(paragraph):
    lines = []
    for name, value in paragraph:
        first = f"{name}: {value[0]}" if value[0] else f"{name}:"
        lines.append(first)
        lines.extend(value[1:])
    return "\n".join(lines)


def pattern_regex(pattern):
    """A Files pattern: * is any text (slashes too), ? one character."""
    out = []
    i = 0
    while i < len(pattern):
        c = pattern[i]
        if c == "\\" and i + 1 < len(pattern):
            out.append(re.escape(pattern[i + 1]))
            i += 1
        elif c == "*":
            out.append(".*")
        elif c == "?":
            out.append(".")
        else:
            out.append(re.escape(c))
        i += 1
    return re.compile("".join(out) + r"\Z")


def source_places(header):
    """Where a header relative to /usr/include may sit in its source tree."""
    parts = header.split("/")
    module = parts[1] if len(parts) > 2 else ""
    return [prefix.format(module=module) + header for prefix in HEADER_SOURCE_PREFIXES
            if module or "{module}" not in prefix]


def pattern_index(files):
    """{literal folder: [(paragraph index, regex)]} of the paragraphs' patterns, so that
    a header is tried against the patterns of its own folders only (Boost's file has
    1,500 paragraphs)."""
    index = {}
    for i, p in enumerate(files):
        for f in patterns(p):
            literal = re.split(r"[*?\\]", f, maxsplit=1)[0]
            index.setdefault(literal[:literal.rfind("/") + 1], []).append(
                (i, f, pattern_regex(f)))
    return index


def last_match(index, places):
    """(paragraph index, pattern) of the last paragraph whose patterns match one of the
    places: the one that states the file, as the format reads them. None when none does."""
    best = None
    for place in places:
        folders = [""] + [place[:i + 1] for i, c in enumerate(place) if c == "/"]
        for folder in folders:
            for i, pattern, regex in index.get(folder, ()):
                if (best is None or i > best[0]) and regex.match(place):
                    best = (i, pattern)
    return best


def patterns(paragraph):
    return " ".join(field(paragraph, "Files")).split()


def licence_names(expression):
    words = re.split(r"\s+(?:and|or)\s+|,\s*|[()]", expression)
    return [w.strip() for w in words if w.strip()]


def component_paragraphs(text, source, headers, defined):
    """The package's Files paragraphs that apply, each under third-party/<source>/,
    then the stand-alone License paragraphs they name that the file has no text of
    yet. headers: the compiled headers relative to /usr/include for a header-only
    library, None for a linked archive (all of it). defined: {short name: text} of
    the stand-alone License paragraphs written so far, updated; a paragraph whose
    licence name stands for another text there carries its texts in place."""
    parsed = paragraphs(text)
    if not parsed or not field(parsed[0], "Format"):
        # Not in the machine-readable format: the whole text is the statement.
        return [[["Files", [f"third-party/{source}/*"]],
                 ["Copyright", ["as stated in the licence text below"]],
                 ["License", ["other"] + [" " + (line or ".") for line in text.splitlines()]]]]
    files = [p for p in parsed[1:] if field(p, "Files")]
    texts = {field(p, "License")[0].lower(): field(p, "License")[1:]
             for p in parsed[1:] if not field(p, "Files") and field(p, "License")}
    files = [p for p in files if not all(f.startswith("debian/") for f in patterns(p))]
    shown = {i: patterns(p) for i, p in enumerate(files)}
    if headers is not None:
        # Each paragraph that states a compiled header, with the patterns that matched.
        index = pattern_index(files)
        shown = {}
        for match in filter(None, (last_match(index, source_places(h)) for h in headers)):
            shown.setdefault(match[0], set()).add(match[1])
        shown = {i: [f for f in patterns(files[i]) if f in used] for i, used in shown.items()}
    result, new = [], []
    for i, p in enumerate(files):
        if i not in shown:
            continue
        # A package's file may put the terms into the Copyright field and name no
        # licence (llvm-toolchain-14's, for some headers).
        licence = field(p, "License") or ["other", " The terms are stated with the copyright."]
        body = licence[1:]
        names = [n for n in licence_names(licence[0]) if n.lower() in texts]
        if not body and all(defined.get(n.lower(), texts[n.lower()]) == texts[n.lower()]
                            for n in names):
            for n in names:
                if n.lower() not in defined:
                    defined[n.lower()] = texts[n.lower()]
                    new.append([["License", [n] + texts[n.lower()]]])
        elif not body:
            for n in names:
                body += ([" ."] if body else []) + texts[n.lower()]
        result.append([
            ["Files", [" ".join(f"third-party/{source}/{f}" for f in shown[i])]],
            ["Copyright", field(p, "Copyright") or ["unknown"]],
            ["License", [licence[0]] + body],
        ])
    return result + new


# --- The file ----------------------------------------------------------------------

def describe(components, runtime):
    lines = [
        "usr/bin/corvane also holds code of the libraries below, from the Debian",
        "packages named, as its build took them: the archives it linked in and the",
        "header-only libraries it compiled in. Their copyright and licence statements",
        "follow corvane's own, each library's under third-party/<source package>/,",
        "as its package states them (for a header-only library, the statements that",
        "cover the headers compiled).",
        ".",
    ]
    for c in components:
        how = ", ".join(sorted(os.path.basename(a) for a in c["archives"])) or "headers"
        lines.append(f" {c['source']} {c['version']} ({c['package']}): {how}")
    if runtime:
        lines += [".", "It loads these at run time, each with the statements of its own package:"]
        lines += [f" {package} {version}" for package, version in runtime]
    return [" " + line if line != "." else " ." for line in lines]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for option in ("--own", "--binary", "--link-map", "--build-dir", "--ninja", "--output"):
        parser.add_argument(option, required=True)
    args = parser.parse_args()
    build_dir = os.path.abspath(args.build_dir)

    members = linked_members(args.link_map)
    archives = [a for a in members if os.path.isabs(a) and not a.startswith(build_dir + "/")]
    include = "/usr/include/"
    headers = {h for h in compiled_headers(args.ninja, build_dir, members,
                                            loaded_objects(args.link_map))
               if h.startswith(include)}
    runtime_paths = needed_libraries(args.binary)
    owner = owners(set(archives) | headers | set(runtime_paths))
    missing = [a for a in archives if a not in owner]
    if missing:
        raise Failure(f"no package owns the linked archives {missing}")
    info = package_info(set(owner.values()))

    components = {}
    for archive in archives:
        c = components.setdefault(owner[archive], {"archives": [], "headers": None})
        c["archives"].append(archive)
    for header in sorted(headers):
        package = owner.get(header)
        if package is None or package in components and components[package]["archives"]:
            continue
        c = components.setdefault(package, {"archives": [], "headers": set()})
        c["headers"].add(header[len(include):])
    chosen = []
    for package, c in components.items():
        version, source = info[package]
        if LEFT_OUT_SOURCES.fullmatch(source):
            continue
        if c["headers"] is not None and ships_library(package):
            continue  # the headers of a library it links or loads, not a library of its own
        c.update(package=package, version=version, source=source)
        chosen.append(c)
    chosen.sort(key=lambda c: c["source"])
    runtime = sorted({(owner[p], info[owner[p]][0]) for p in runtime_paths if p in owner})

    with open(args.own) as f:
        own = paragraphs(f.read())
    own[0].append(["Comment", [""] + describe(chosen, runtime)])
    defined = {field(p, "License")[0].lower(): field(p, "License")[1:]
               for p in own[1:] if not field(p, "Files") and field(p, "License")}
    out = [render(p) for p in own]
    for c in chosen:
        with open(os.path.join("/usr/share/doc", c["package"], "copyright"),
                  errors="replace") as f:
            out += [render(p) for p in component_paragraphs(f.read(), c["source"],
                                                            c["headers"], defined)]
    with open(args.output, "w") as f:
        f.write("\n\n".join(out) + "\n")


if __name__ == "__main__":
    try:
        main()
    except (Failure, OSError) as e:
        print(f"gen-copyright: {e}", file=sys.stderr)
        sys.exit(1)
