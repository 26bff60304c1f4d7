"""The worked sessions of docs/protocol.md, each run as printed there: its commands, after the
section's beginning, must print the session's lines exactly (paths shortened to "…"), and what it
quotes from standard error must be there.

    python3 protocol_sessions_test.py BUILD_DIR SOURCE_DIR
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD_DIR, SOURCE_DIR = os.path.realpath(sys.argv[1]), os.path.realpath(sys.argv[2])
FENCE = re.compile(r"^```(\w*)\n(.*?)^```\n", re.M | re.S)


def sessions():
    """The section's beginning, then (title, commands, lines, the line quoted from standard error)
    for each session."""
    with open(os.path.join(SOURCE_DIR, "docs", "protocol.md")) as f:
        text = f.read()
    section = text[text.index("## Worked sessions"):]
    blocks = list(FENCE.finditer(section))
    assert blocks[0].group(1) == "sh", "the section begins with its shell block"
    found = []
    for commands, output in zip(blocks[1::2], blocks[2::2]):
        assert commands.group(1) == "sh" and output.group(1) == "", (commands.group(0), output.group(0))
        title = re.findall(r"^\*\*(.+?)\*\*", section[:commands.start()], re.M)[-1]
        after = section[output.end():].lstrip("\n").split("\n\n")[0]  # the paragraph after the lines
        # "Standard error: `LINE`" quotes the line that comes ("…" for what varies); other
        # paragraphs (a hint that depends on the machine) are not checked.
        quoted = re.findall(r"^Standard error: `([^`]+)`", after)
        found.append((title, commands.group(2), output.group(2).splitlines(), quoted))
    return blocks[0].group(2), found


def shortened(line):
    """A line with its absolute paths shortened to "…" where the page shortens them."""
    return re.sub(r'(?<=[ "])/[^" ]*?/(?=(src/presence_detector|PresenceDetector\.app)/)', "…/", line)


class WorkedSessions(unittest.TestCase):
    def test_each_session_prints_what_the_page_shows(self):
        beginning, found = sessions()
        self.assertGreaterEqual(len(found), 5)
        for title, commands, lines, quoted in found:
            with self.subTest(title):
                if "camera 7" in commands or " 7;" in commands:
                    if os.path.exists("/dev/video7"):
                        self.skipTest("this machine has a /dev/video7")
                work = tempfile.mkdtemp(prefix="presence-sessions-")
                self.addCleanup(shutil.rmtree, work, True)
                env = dict(os.environ, build=BUILD_DIR, TMPDIR=work, OPENCV_AVFOUNDATION_SKIP_AUTH="1")
                run = subprocess.run(["bash", "-c", beginning + "\n" + commands], cwd=SOURCE_DIR, env=env,
                                     capture_output=True, text=True, timeout=60)
                self.assertEqual([shortened(line) for line in run.stdout.splitlines()], lines, run.stderr)
                for text in quoted:
                    pattern = ".*".join(re.escape(part) for part in text.split("…"))
                    self.assertTrue(any(re.fullmatch(pattern, line) for line in run.stderr.splitlines()),
                                    f"{text!r} not on standard error:\n{run.stderr}")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
