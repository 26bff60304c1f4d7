"""A host example (examples/host.py, examples/host.mjs, or examples/Host.swift compiled by
scripts/check-swift-host.sh) run against presence_replay
through each way a run can go, as docs/protocol.md describes them: a stop, a lost
camera, a bad model, a replay that freezes (SIGSTOP), stalls (stops delivering) or
runs slow, and a stand-in that ignores every step of the stop sequence but SIGKILL.

    python3 host_examples_test.py TOOLS_DIR IMAGES_DIR HOST_COMMAND...
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

# The model's path below a bundle's Resources, from its one home.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts", "lib.sh")) as lib:
    MODEL_PATH = re.search(r"^pd_model_path=(.*)$", lib.read(), re.M).group(1)

TOOLS_DIR, IMAGES_DIR, HOST = sys.argv[1], sys.argv[2], sys.argv[3:]
REPLAY = os.path.join(TOOLS_DIR, "presence_replay")


class HostExample(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.videos = tempfile.mkdtemp(prefix="presence-host-videos-")
        cls.video = os.path.join(cls.videos, "faces-then-none.avi")
        subprocess.run([os.path.join(TOOLS_DIR, "make_demo_video"), cls.video,
                        os.path.join(IMAGES_DIR, "astronaut.png"), os.path.join(IMAGES_DIR, "coffee.png"), "2", "2"],
                       check=True, stderr=subprocess.DEVNULL)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.videos)

    def setUp(self):
        # The host's own TMPDIR is shared, and someone else already holds the stop
        # file's name there (a link into nowhere): a host that gave the detector this
        # directory could never stop it.
        self.shared_tmp = tempfile.mkdtemp(prefix="presence-host-")
        os.symlink(os.path.join(self.shared_tmp, "nowhere", "presence_detector.stop"),
                   os.path.join(self.shared_tmp, "presence_detector.stop"))
        self.addCleanup(shutil.rmtree, self.shared_tmp)
        self.env = dict(os.environ, TMPDIR=self.shared_tmp)

    def tearDown(self):
        # Each run's private directory is gone; nothing else was touched.
        self.assertEqual(os.listdir(self.shared_tmp), ["presence_detector.stop"])

    def start(self, *arguments):
        host = subprocess.Popen(HOST + list(arguments), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env=self.env)
        self.addCleanup(lambda: host.poll() is None and host.kill())  # after a failure
        return host

    def run_host(self, *arguments, timeout=60):
        host = self.start(*arguments)
        out, err = host.communicate(timeout=timeout)
        return host.returncode, out.splitlines(), err

    def read_until(self, host, pattern):
        lines = []
        for line in host.stdout:
            lines.append(line.rstrip("\n"))
            if re.search(pattern, line):
                return lines
        self.fail(f"no line matching {pattern!r} in {lines}")

    def read_rest(self, host, timeout=30):
        """The rest of the host's output, from the same buffered reader as read_until (communicate()
        would skip what that reader has buffered), then its standard error and status."""
        timer = threading.Timer(timeout, host.kill)
        timer.start()
        try:
            rest = [line.rstrip("\n") for line in host.stdout]
            err = host.stderr.read()
            host.wait()
        finally:
            timer.cancel()
        return rest, err

    def pid_of(self, lines):
        pid = int(next(line for line in lines if line.startswith("started detector, pid ")).split()[-1])
        self.addCleanup(self.kill_if_left, pid)  # after a failure
        return pid

    def kill_if_left(self, pid):
        try:  # only if that pid is still our detector, playing this test's video
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if self.videos.encode() in f.read():
                    os.kill(pid, signal.SIGKILL)
        except OSError:
            pass

    def assert_gone(self, pid):
        with self.assertRaises(ProcessLookupError, msg=f"detector {pid} still there"):
            os.kill(pid, 0)

    def test_faces_then_none_then_a_stop(self):
        status, lines, err = self.run_host("--scores", "7", REPLAY, self.video)
        self.assertEqual(status, 0, err)
        self.assertIn("ready", lines)
        seen = [line.split(" (")[0] for line in lines if line.startswith("face in view: ")]
        self.assertEqual(len(seen), 7)
        # Every example writes a score alike: 100, 66.67, 12.5, 0.
        self.assertIn("face in view: yes (100% of frames)", lines)
        self.assertIn("face in view: no (0% of frames)", lines)
        self.assertIn("face in view: no", seen[seen.index("face in view: yes"):])
        self.assertEqual(lines[-4:], ["stopping: stop file created", "info: Stop signal detected, exiting gracefully",
                                      "info: Presence detector exited", "detector ended: status 0 (stopped on request)"])
        self.assertIn("detector: presence_replay: delivered ", err)  # the detector's standard error, relayed

    def test_a_lost_camera_is_restarted_with_a_pause_then_given_up(self):
        started = time.monotonic()
        status, lines, err = self.run_host("--restarts", "1", REPLAY, "--unplug-after", "1", self.video)
        self.assertEqual(status, 74, err)
        ended = [line for line in lines if line.startswith("detector ended: ")]
        self.assertEqual(ended, ["detector ended: status 74 (the camera stopped delivering, or the status channel "
                                 "failed)"] * 2)
        self.assertEqual(len([line for line in lines if line.startswith("started detector")]), 2)
        self.assertIn("restarting in 1 s", lines)
        self.assertEqual(lines[-1], "not restarting: no restarts left")
        # A camera that stops delivering ends the run by itself, within the watchdog's bound.
        self.assertFalse([line for line in lines if line.startswith("watchdog: ")], lines)
        # Each run: a second of frames, then five without; and the pause between.
        self.assertGreater(time.monotonic() - started, 2 * (1 + 5) + 1)

    def test_a_model_that_cannot_be_loaded_is_not_restarted(self):
        bundle = os.path.join(self.videos, "bad-model", "PresenceDetector.app", "Contents")
        os.makedirs(os.path.join(bundle, "MacOS"), exist_ok=True)
        model = os.path.join(bundle, "Resources", MODEL_PATH)
        os.makedirs(os.path.dirname(model), exist_ok=True)
        shutil.copy(REPLAY, os.path.join(bundle, "MacOS", "presence_replay"))
        with open(model, "wb") as f:
            f.write(b"not a model" * 100)
        status, lines, err = self.run_host("--restarts", "3", os.path.join(bundle, "MacOS", "presence_replay"),
                                           self.video)
        self.assertEqual(status, 65, err)
        self.assertEqual(len([line for line in lines if line.startswith("started detector")]), 1)
        self.assertEqual(lines[-1], "detector ended: status 65 (the model file cannot be loaded; reinstall the "
                                    "detector)")

    def test_a_host_whose_own_output_closes_still_stops_the_detector(self):
        host = self.start(REPLAY, self.video)
        pid = self.pid_of(self.read_until(host, r"^face in view: "))
        host.stdout.close()  # our reader of the host has gone, as `host | head` does
        _, err = host.communicate(timeout=30)
        self.assertEqual(host.returncode, 0, err)
        self.assertIn("stopping: stop file created", err)
        self.assertIn("detector ended: status 0 (stopped on request)", err)
        self.assert_gone(pid)

    def test_a_slow_replay_is_not_taken_for_a_stuck_one(self):
        # A frame every 4 s: each report window waits for its frame, so lines come 4 s apart.
        status, lines, err = self.run_host("--scores", "3", REPLAY, "--fps", "0.25", self.video)
        self.assertEqual(status, 0, err)
        self.assertEqual(len([line for line in lines if line.startswith("face in view: ")]), 3)
        self.assertFalse([line for line in lines if line.startswith("watchdog: ")], lines)
        self.assertEqual(lines[-1], "detector ended: status 0 (stopped on request)")

    def test_a_frozen_detector_is_found_by_the_watchdog_and_ended_before_sigkill(self):
        host = self.start("--restarts", "0", REPLAY, self.video)
        pid = self.pid_of(self.read_until(host, r"^face in view: "))
        os.killpg(pid, signal.SIGSTOP)  # the detector and its helpers, as a terminal's Ctrl-Z stops them
        frozen = time.monotonic()
        lines = self.read_until(host, r"^watchdog: ")
        self.assertEqual(lines[-1], "watchdog: no line for 10 s, the detector is stuck")
        # The last line came less than a window and an iteration before the freeze.
        self.assertGreater(time.monotonic() - frozen, 10 - 1.5)
        rest, err = self.read_rest(host)
        out = "\n".join(rest)
        self.assertEqual(rest[0], "stopping: stop file created")
        self.assertEqual(rest[1], "stopping: no exit 2 s after the stop file, sending SIGCONT and SIGTERM")
        # Resumed, it may see the stop file before SIGTERM: a clean end either way, and no SIGKILL.
        self.assertEqual(rest[-3], "info: Presence detector exited", out)
        self.assertRegex(rest[-2], r"^detector ended: status (143|0) \(stuck, stopped by the watchdog\)$")
        self.assertEqual(rest[-1], "not restarting: no restarts left")
        self.assertFalse([line for line in rest if "SIGKILL" in line], out)
        self.assertIn(host.returncode, (0, 143), err)
        self.assert_gone(pid)

    def test_a_detector_that_ignores_all_but_sigkill_is_killed_and_its_stop_file_removed(self):
        # A stand-in, in place of a detector wedged beyond signals: ready, then deaf to the stop file,
        # SIGCONT and SIGTERM alike.
        stand_in = os.path.join(self.videos, "deaf-detector")
        with open(stand_in, "w") as f:
            f.write("#!/bin/sh\ntrap '' INT TERM HUP\n"
                    "echo '{\"info\": \"Camera resolution: 320x240\"}'\nexec sleep 60\n")
        os.chmod(stand_in, 0o755)
        host = self.start(stand_in, self.video)
        pid = self.pid_of(self.read_until(host, r"^ready$"))
        asked = time.monotonic()
        host.send_signal(signal.SIGTERM)
        rest, err = self.read_rest(host)
        self.assertGreaterEqual(time.monotonic() - asked, 2 + 1)
        self.assertEqual(rest, ["stopping: stop file created",
                                "stopping: no exit 2 s after the stop file, sending SIGCONT and SIGTERM",
                                "stopping: no exit 1 s after SIGTERM, sending SIGKILL",
                                "detector ended: status 137 (killed by SIGKILL)"])
        self.assertEqual(host.returncode, 137, err)
        self.assert_gone(pid)
        # tearDown: the stop file and the private directory are gone.


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
