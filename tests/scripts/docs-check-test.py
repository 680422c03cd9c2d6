#!/usr/bin/env python3
"""docs-check.py on small trees: a sound one passes, and each kind of fault is
reported with its file and line.

    docs-check-test.py <folder of docs-check.py>
"""
import os
import subprocess
import sys
import tempfile
import textwrap

CHECK = os.path.join(sys.argv[1], "docs-check.py")

WALKTHROUGH = textwrap.dedent('''\
    sections=(
      "README.md" "## Walk-through: one"
    )
    ''')

SOUND_README = textwrap.dedent('''\
    # Title

    See [the agent](docs/agent.md#running-the-agent) and `src/lib/thing`,
    `bench/x/FastBench` (a .cpp), `build/src/lib/thing/program` (built) and `~/.local/share`.

    <!-- not run: a long-running service -->
    ```sh
    sleep infinity
    ```

    <!-- run: the check runs it -->
    ```sh
    test -L build && case $HOME in */zarv-docs-check-*/HOME) echo ok ;; *) false ;; esac
    ```

    ## Walk-through: one

    ```sh
    exit 1
    ```
    ''')

SOUND_AGENT = "# The agent\n\n## Running the agent\n\nBack to the [README](../README.md#walk-through-one).\n"


def tree(root, readme, agent=SOUND_AGENT):
    for folder in ("docs", "src/lib/thing", "bench/x", "tests/scripts"):
        os.makedirs(os.path.join(root, folder), exist_ok=True)
    files = {"README.md": readme, "docs/agent.md": agent, "bench/x/FastBench.cpp": "",
             "tests/scripts/readme-walkthrough.sh": WALKTHROUGH}
    for name, text in files.items():
        with open(os.path.join(root, name), "w", encoding="utf-8") as f:
            f.write(text)


def run(readme, agent=SOUND_AGENT):
    with tempfile.TemporaryDirectory() as root, tempfile.TemporaryDirectory() as build:
        tree(root, readme, agent)
        done = subprocess.run([sys.executable, CHECK, root, build], capture_output=True, text=True)
        return done.returncode, done.stderr


failures = []


def expect(name, readme, wanted, agent=SOUND_AGENT):
    code, errors = run(readme, agent)
    if wanted is None:
        if code != 0:
            failures.append(f"{name}: a sound tree failed:\n{errors}")
    elif code == 0 or wanted not in errors:
        failures.append(f"{name}: expected a report with {wanted!r}, got exit code {code}:\n{errors}")


expect("sound tree", SOUND_README, None)
cases = [
    ("missing path", SOUND_README.replace("`src/lib/thing`", "`src/lib/gone`"), "README.md:3: names src/lib/gone"),
    ("build output of a missing folder", SOUND_README.replace("build/src/lib/thing/", "build/src/lib/gone/"),
     "README.md:4: names build/src/lib/gone/program"),
    ("missing link target", SOUND_README.replace("docs/agent.md#", "docs/agents.md#"), "README.md:3: link docs/agents.md"),
    ("missing heading", SOUND_README.replace("#running-the-agent", "#running"), "README.md:3: link docs/agent.md#running: no such heading"),
    ("unmarked block", SOUND_README.replace("<!-- not run: a long-running service -->\n", ""), "README.md:6: fenced block neither run nor marked"),
    ("marker without reason", SOUND_README.replace("not run: a long-running service", "not run:"), "README.md:7: fenced block neither run"),
    ("failing run block", SOUND_README.replace("echo ok", "echo ok; false"), "README.md:12: the block failed: exit code 1"),
    ("unended block", SOUND_README + "\n<!-- not run: x -->\n```sh\nnever closed\n", "fenced block without its end"),
    ("walk-through block not sh", SOUND_README.replace("## Walk-through: one\n\n```sh", "## Walk-through: one\n\n```text"),
     "README.md:18: a block of a walk-through that is not ```sh"),
]
for name, readme, wanted in cases:
    expect(name, readme, wanted)
expect("broken link in docs/", SOUND_README, "docs/agent.md:5: link ../README.md#walk-through-two: no such heading",
       agent=SOUND_AGENT.replace("walk-through-one", "walk-through-two"))

for failure in failures:
    print(f"docs-check-test: {failure}", file=sys.stderr)
sys.exit(1 if failures else 0)
