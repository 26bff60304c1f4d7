"""The documentation held to the tree: every relative link of the pages leads to a file and, with
an anchor, to a heading of it; every file ARCHITECTURE.md names exists; every script is in its
scripts table and every source directory in its layers table; and the README's host in ten lines
runs, against the replay, as a host would.

    python3 docs_test.py SOURCE_DIR [TOOLS_DIR TEST_IMAGE_DIR]   (without them, the host is not run)
"""
import fnmatch
import glob
import os
import re
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = os.path.abspath(sys.argv[1])
TOOLS_DIR, TEST_IMAGE_DIR = (sys.argv[2], sys.argv[3]) if len(sys.argv) > 3 else (None, None)
PAGES = ["README.md", "ARCHITECTURE.md", "bench/README.md"] + sorted(
    os.path.relpath(path, SOURCE_DIR) for path in glob.glob(os.path.join(SOURCE_DIR, "docs", "*.md")))
# Build output, fetched dependencies and the model: not part of the layout.
NOT_SOURCE = re.compile(r"^(build.*|dist|\.deps|\.git|mediapipe|node_modules)$")


def read(path):
    with open(os.path.join(SOURCE_DIR, path), encoding="utf-8") as f:
        return f.read()


def without_code_blocks(text):
    return re.sub(r"```.*?```", "", text, flags=re.S)


def slug(heading):
    """The anchor GitHub gives a heading: lower case, punctuation dropped, spaces as hyphens."""
    text = heading.strip().lower().replace("`", "")
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(path):
    return {slug(m.group(1)) for m in re.finditer(r"^#{1,6} (.*)$", without_code_blocks(read(path)), re.M)}


def links(path):
    """(target file relative to SOURCE_DIR, anchor or None) of each relative link of a page."""
    for m in re.finditer(r"\]\(([^)\s]+)\)", without_code_blocks(read(path))):
        target = m.group(1)
        if re.match(r"^[a-z]+:", target):
            continue
        file_part, _, anchor = target.partition("#")
        file_path = path if not file_part else os.path.normpath(os.path.join(os.path.dirname(path), file_part))
        yield target, file_path, anchor or None


def source_files():
    found = []
    for top, dirs, files in os.walk(SOURCE_DIR):
        dirs[:] = [d for d in dirs if not (top == SOURCE_DIR and NOT_SOURCE.match(d))]
        rel = os.path.relpath(top, SOURCE_DIR)
        found += [os.path.normpath(os.path.join(rel, d)) + "/" for d in dirs]
        found += [os.path.normpath(os.path.join(rel, f)) for f in files]
    return found


def section(text, heading):
    at = text.index("\n## " + heading + "\n")
    end = text.find("\n## ", at + 1)
    return text[at:end if end >= 0 else len(text)]


def named_paths(text):
    """The paths a text names in backticks: with a directory, a file extension or a trailing slash."""
    names = re.findall(r"`([\w.*/-]+)`", text)
    return [n for n in names if "/" in n or re.search(r"\.(cpp|h|sh|py|md|cmake|txt|fbs|supp|jsonl?)$", n)]


def exists(name, files):
    """A name is in the tree as a path from the root or as the tail of one (`program.cpp`)."""
    return any(fnmatch.fnmatchcase(f, name) or fnmatch.fnmatchcase(f, "*/" + name) for f in files)


class Links(unittest.TestCase):
    def test_every_relative_link_reaches_a_file_and_its_heading(self):
        for page in PAGES:
            for target, file_path, anchor in links(page):
                with self.subTest(page=page, link=target):
                    self.assertTrue(os.path.exists(os.path.join(SOURCE_DIR, file_path)), file_path)
                    if anchor:
                        self.assertTrue(file_path.endswith(".md"), target)
                        self.assertIn(anchor, anchors(file_path))


class Architecture(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.text = read("ARCHITECTURE.md")
        cls.files = source_files()

    def test_every_path_it_names_exists(self):
        for name in named_paths(self.text):
            with self.subTest(name=name):
                self.assertTrue(exists(name, self.files), name + " is named in ARCHITECTURE.md but not in the tree")

    def test_every_script_is_in_the_scripts_table(self):
        table = section(self.text, "Scripts")
        names = re.findall(r"`([\w.*/-]+)`", table)
        scripts = sorted(os.path.relpath(p, SOURCE_DIR) for p in glob.glob(os.path.join(SOURCE_DIR, "scripts", "*")))
        self.assertTrue(scripts)
        for script in scripts + [".ci/run"]:
            with self.subTest(script=script):
                base = os.path.basename(script) if script.startswith("scripts/") else script
                self.assertTrue(any(fnmatch.fnmatchcase(base, n) for n in names),
                                script + " is missing from ARCHITECTURE.md's scripts table")

    def test_every_source_directory_is_in_the_layers_table(self):
        table = section(self.text, "Layers")
        directories = [d + "/" for d in ("tools", "tests", "bench", "fuzz")]
        directories += ["src/" + d + "/" for d in sorted(os.listdir(os.path.join(SOURCE_DIR, "src")))
                        if os.path.isdir(os.path.join(SOURCE_DIR, "src", d))]
        for directory in directories:
            with self.subTest(directory=directory):
                self.assertIn("`" + directory + "`", table)


class MacWalkthrough(unittest.TestCase):
    """The first failing run that docs/building.md quotes, held to what make run and the detector's macOS
    hint print: run.sh run on a stand-in Mac with a stand-in detector, the hint read from its source."""

    def quoted_run(self):
        text = read("docs/building.md")
        at = text.index("### The first run on a Mac, step by step")
        for block in re.findall(r"```\n(.*?)```", text[at:], re.S):
            if '{"error": "Could not open camera 0"}' in block:
                return [line.strip() for line in block.splitlines()]
        self.fail("building.md quotes no failing first run")

    def test_make_runs_lines_are_what_it_prints_on_a_mac(self):
        quoted = [line for line in self.quoted_run() if line.startswith("make run:")]
        self.assertEqual(len(quoted), 3, quoted)
        with tempfile.TemporaryDirectory() as work:
            program = os.path.join(work, "build", "src", "presence_detector", "presence_detector")
            os.makedirs(os.path.dirname(program))
            bin_dir = os.path.join(work, "bin")
            os.mkdir(bin_dir)
            for path, body in ((program, 'echo \'{"error": "Could not open camera 0"}\'; exit 1'),
                               (os.path.join(bin_dir, "uname"), "echo Darwin")):
                with open(path, "w") as f:
                    f.write("#!/bin/sh\n" + body + "\n")
                os.chmod(path, 0o755)
            result = subprocess.run(["bash", os.path.join(SOURCE_DIR, "scripts", "run.sh"), "build", "0"], cwd=work,
                                    env=dict(os.environ, PATH=bin_dir + ":" + os.environ["PATH"]),
                                    capture_output=True, text=True)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout.splitlines()[0], "build/src/presence_detector/presence_detector 0")
        command = "build/src/presence_detector/presence_detector 0"
        self.assertIn(command, [line.strip() for line in read("docs/building.md").splitlines()], "not quoted")
        self.assertEqual(quoted, result.stderr.splitlines())

    def test_the_detectors_hint_is_its_macos_text(self):
        source = read("src/presence_detector/camera_hint_macos.cpp")
        body = re.search(r"camera_open_hint\(.*?return (.*?);", source, re.S).group(1)
        hint = "".join(re.findall(r'"((?:[^"\\]|\\.)*)"', body))
        self.assertIn("presence_detector: " + hint, self.quoted_run())


@unittest.skipUnless(TOOLS_DIR, "no built tools given")
class ReadmeHost(unittest.TestCase):
    def test_the_host_in_ten_lines_reads_scores_stops_the_detector_and_gets_status_0(self):
        text = read("README.md")
        at = text.index("\n## A host in ten lines\n")
        code = re.search(r"```python\n(.*?)```", text[at:], re.S).group(1)
        self.assertLessEqual(len(code.splitlines()), 10)
        detector = '["build/src/presence_detector/presence_detector", "0"]'
        self.assertIn(detector, code)
        with tempfile.TemporaryDirectory() as work:
            video = os.path.join(work, "demo.avi")
            subprocess.run([os.path.join(TOOLS_DIR, "make_demo_video"), video,
                            os.path.join(TEST_IMAGE_DIR, "astronaut.png"), os.path.join(TEST_IMAGE_DIR, "coffee.png")],
                           check=True, capture_output=True)
            # The replay stands in for the camera; the rest of the host runs as printed.
            replay = repr([os.path.join(TOOLS_DIR, "presence_replay"), video, "0"])
            result = subprocess.run([sys.executable, "-c", code.replace(detector, replay)], capture_output=True,
                                    text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        self.assertEqual(lines[-1], "exit status 0", result.stdout)
        self.assertTrue(any("'score'" in line for line in lines), result.stdout)
        self.assertIn("{'info': 'Stop signal detected, exiting gracefully'}", lines)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
