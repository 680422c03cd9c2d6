#!/usr/bin/env bash
# Makes a source tree in which most files are the same content many times, as
# a developer's folder of checkouts is: a generated project (C sources,
# headers, scripts and notes in about 60 folders) checked out once for every
# step of its history, each step editing a few files and adding one or two;
# the project's system headers twice (its include folder and a copy in an SDK
# folder); and three large incompressible files.
#
#   bench/peers/make-duplicate-tree.sh <folder> [size in MB (default 1000)]
#
# Per 1,000 MB about 150 checkouts of 1,000 files (150,000 files, 97% of them
# the content of a file in the checkout before) and 3 random files of 30 MB.
# Deterministic: the same tree on every machine.
set -euo pipefail

[ $# -ge 1 ] || { echo "usage: make-duplicate-tree.sh <folder> [size in MB]" >&2; exit 1; }
folder=$1
size_mb=${2:-1000}
[[ "$size_mb" =~ ^[0-9]+$ ]] && [ "$size_mb" -ge 10 ] || { echo "make-duplicate-tree.sh: the size is a number of MB, at least 10" >&2; exit 1; }
mkdir -p "$folder"

python3 - "$folder" "$size_mb" <<'PYTHON'
import os, random, sys
root, size_mb = sys.argv[1], int(sys.argv[2])
total = size_mb * 1000 * 1000
rng = random.Random(20261216)

words = ("int return if else for while const auto static struct class namespace include void char size_t "
         "unsigned long bool true false nullptr std string vector map buffer length count index value result "
         "error status config node list next prev head tail data key name path file read write open close "
         "the of and to in is that it as with on be by this are from at or an which one when").split()

def identifier():
    return "_".join(rng.choice(words[:40]) for _ in range(rng.randint(1, 3)))

def code_line(depth):
    kind = rng.random()
    pad = "    " * depth
    if kind < 0.15:
        return pad + "// " + " ".join(rng.choice(words) for _ in range(rng.randint(4, 12))) + "\n"
    if kind < 0.3:
        return pad + "if (%s(%s) != %d) {\n" % (identifier(), identifier(), rng.randint(0, 64))
    if kind < 0.4:
        return pad + "return %s;\n" % identifier()
    return pad + "%s %s = %s(%s, %d);\n" % (rng.choice(("int", "auto", "size_t", "bool")), identifier(),
                                             identifier(), identifier(), rng.randint(0, 4096))

def source(size, heading):
    out = [heading]
    length = len(heading)
    while length < size:
        line = code_line(rng.randint(0, 3))
        out.append(line)
        length += len(line)
    return "".join(out).encode()[:size]

def file_size():
    # Mostly small, a few large: 200 B to about 60 KB, 6 KB on average.
    return min(60000, int(rng.lognormvariate(8.1, 1.0)) + 200)

def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)

# The system headers: twice, byte for byte.
headers = {}
for i in range(max(20, total // 2000000)):
    name = "sys/h%03d/%s.h" % (i % 40, identifier() + "_%d" % i)
    headers[name] = source(file_size(), "/* %s */\n" % name)
for copy in ("usr/include", "sdk/usr/include"):
    for name, data in headers.items():
        write(os.path.join(root, copy, name), data)
written = 2 * sum(len(d) for d in headers.values())

# Three large incompressible files.
large = max(1, total * 3 // 100)
for i in range(3):
    write(os.path.join(root, "downloads", "image-%d.bin" % i), random.Random(7000 + i).randbytes(large))
written += 3 * large

# The project and its history: each checkout is the one before with a few
# files edited (a line changed or added) and one or two new ones.
extensions = (".c", ".c", ".c", ".h", ".h", ".py", ".md", ".txt")
project = {}
for i in range(1000):
    name = "src/m%02d/%s_%04d%s" % (i % 60, identifier(), i, rng.choice(extensions))
    project[name] = source(file_size(), "// %s\n" % name)
names = sorted(project)
step = 0
while written < total:
    for name in sorted(rng.sample(names, 8)):
        data = bytearray(project[name])
        at = rng.randrange(len(data))
        at = data.rfind(b"\n", 0, at) + 1
        data[at:at] = code_line(1).encode()
        project[name] = bytes(data)
    for _ in range(rng.randint(1, 2)):
        name = "src/m%02d/%s_%04d%s" % (rng.randrange(60), identifier(), len(names), rng.choice(extensions))
        project[name] = source(file_size(), "// %s\n" % name)
        names.append(name)
    checkout = os.path.join(root, "checkouts", "rev-%04d" % step)
    for name, data in project.items():
        write(os.path.join(checkout, name), data)
        written += len(data)
    step += 1
PYTHON
