#!/usr/bin/env python3
"""Checks README.md and docs/*.md against the tree:

- every path of the tree they name (src/..., tests/..., bench/..., scripts/...,
  cmake/..., docs/..., .ci/...) exists, as named or with an extension
  (`bench/fileprocessor/JobCatalogBench`); a path in the build (build/...,
  build-tsan/...) is an output, so its source folder must exist instead;
- every relative link reaches a file, and its #anchor a heading of that file;
- every fenced block is run by the walk-through test (a ```sh block of a
  section readme-walkthrough.sh names), marked `<!-- run: ... -->` on the line
  before it (then run here, in bash, with private XDG folders and HOME, in a
  folder where build/ is the build; such a block should end within a minute:
  the bound is three times that, for a loaded machine), or marked
  `<!-- not run: <reason> -->` on the line before it.

    docs-check.py <source folder> <build folder>
"""
import glob
import os
import re
import subprocess
import sys
import tempfile

TREE_PATH = re.compile(r"(?<![\w./~$<-])((?:src|tests|bench|scripts|cmake|docs|\.ci|build|build-tsan)/[\w.\-/]*)")
LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
FENCE = re.compile(r"^(```+)(\S*)\s*$")
NOT_RUN = re.compile(r"^<!-- not run: \S.* -->$")
RUN = re.compile(r"^<!-- run: \S.* -->$")
WALKTHROUGH_SECTION = re.compile(r'^\s*"([^"]+\.md)" "(## [^"]+)"\s*$', re.M)
RUN_SECONDS = 180


def anchor(heading):
    text = heading.lstrip("#").strip().lower()
    return re.sub(r"\s", "-", re.sub(r"[^\w\s-]", "", text))


def headings(path):
    with open(path, encoding="utf-8") as f:
        return {anchor(line) for line in f if line.startswith("#")}


def documents(repo):
    return [os.path.join(repo, "README.md")] + sorted(glob.glob(os.path.join(repo, "docs", "*.md")))


def walkthrough_sections(repo):
    with open(os.path.join(repo, "tests", "scripts", "readme-walkthrough.sh"), encoding="utf-8") as f:
        return set(WALKTHROUGH_SECTION.findall(f.read()))


def check_path(repo, path):
    path = path.rstrip(".,:;")
    if "..." in path:
        return True
    first, _, rest = path.partition("/")
    if first in ("build", "build-tsan"):
        source = os.path.dirname(rest.rstrip("/"))
        return not source or os.path.isdir(os.path.join(repo, source))
    full = os.path.join(repo, path)
    return os.path.exists(full) or bool(glob.glob(glob.escape(full) + ".*"))


def blocks(lines):
    """(line number of the fence, language, marker line, section, body)."""
    section, fence, start = None, None, 0
    for number, line in enumerate(lines, 1):
        match = FENCE.match(line)
        if fence is None:
            if line.startswith("## "):
                section = line
            if match:
                fence, start, language = match.group(1), number, match.group(2)
        elif line == fence:
            marker = lines[start - 2] if start > 1 else ""
            yield start, language, marker, section, lines[start:number - 1]
            fence = None
    if fence is not None:
        yield start, None, "", section, []


def run_block(build, body):
    with tempfile.TemporaryDirectory(prefix="zarv-docs-check-") as root:
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8"}
        for name in ("HOME", "XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS",
                     "XDG_CACHE_HOME", "XDG_STATE_HOME", "work"):
            os.mkdir(os.path.join(root, name))
            env[name] = os.path.join(root, name)
        work = env.pop("work")
        os.symlink(os.path.abspath(build), os.path.join(work, "build"))
        try:
            done = subprocess.run(["bash", "-euo", "pipefail", "-c", "\n".join(body)], cwd=work, env=env,
                                  stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                  timeout=RUN_SECONDS)
        except subprocess.TimeoutExpired:
            return f"did not end within {RUN_SECONDS} s"
        if done.returncode != 0:
            return f"exit code {done.returncode}:\n{done.stdout}{done.stderr}"
        return None


def check(repo, build):
    faults = []
    walked = walkthrough_sections(repo)
    ran = 0
    for document in documents(repo):
        name = os.path.relpath(document, repo)
        with open(document, encoding="utf-8") as f:
            lines = f.read().split("\n")
        for number, line in enumerate(lines, 1):
            for path in TREE_PATH.findall(line):
                if not check_path(repo, path):
                    faults.append(f"{name}:{number}: names {path}, which is not in the tree")
            for target in LINK.findall(line):
                if re.match(r"^[a-z]+:", target):
                    continue
                file, _, fragment = target.partition("#")
                full = os.path.normpath(os.path.join(os.path.dirname(document), file)) if file else document
                if not os.path.isfile(full):
                    faults.append(f"{name}:{number}: link {target}: no such file")
                elif fragment and fragment not in headings(full):
                    faults.append(f"{name}:{number}: link {target}: no such heading")
        for start, language, marker, section, body in blocks(lines):
            where = f"{name}:{start}"
            if language is None:
                faults.append(f"{where}: fenced block without its end")
            elif NOT_RUN.match(marker):
                continue
            elif (name, section) in walked:
                if language != "sh":
                    faults.append(f"{where}: a block of a walk-through that is not ```sh is not run: mark it")
            elif RUN.match(marker):
                ran += 1
                failure = run_block(build, body)
                if failure:
                    faults.append(f"{where}: the block failed: {failure}")
            else:
                faults.append(f"{where}: fenced block neither run nor marked "
                              "'<!-- not run: <reason> -->' on the line before it")
    return faults, ran


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    faults, ran = check(sys.argv[1], sys.argv[2])
    for fault in faults:
        print(f"docs-check: {fault}", file=sys.stderr)
    if faults:
        sys.exit(1)
    print(f"docs-check: every path, link and block holds ({ran} blocks run)")


if __name__ == "__main__":
    main()
