"""A host example (examples/host.py or examples/host.mjs) run against presence_replay
through each way a run can go, as docs/protocol.md describes them.

    python3 host_examples_test.py TOOLS_DIR IMAGES_DIR HOST_COMMAND...
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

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
        # Each run: a second of frames, then five without; and the pause between.
        self.assertGreater(time.monotonic() - started, 2 * (1 + 5) + 1)

    def test_a_model_that_cannot_be_loaded_is_not_restarted(self):
        bundle = os.path.join(self.videos, "bad-model", "PresenceDetector.app", "Contents")
        os.makedirs(os.path.join(bundle, "MacOS"), exist_ok=True)
        os.makedirs(os.path.join(bundle, "Resources", "mediapipe", "models"), exist_ok=True)
        shutil.copy(REPLAY, os.path.join(bundle, "MacOS", "presence_replay"))
        with open(os.path.join(bundle, "Resources", "mediapipe", "models", "blaze_face_short_range.tflite"), "wb") as f:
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

    def test_a_stop_that_is_not_obeyed_goes_on_to_sigint_then_sigkill(self):
        cases = [  # (resumed when SIGINT is sent, last report, host status)
            (True, "detector ended: status 130 (ended by SIGINT)", 130),
            (False, "detector ended: status 137 (killed by SIGKILL)", 137),
        ]
        for resumed, last, expected_status in cases:
            with self.subTest(resumed=resumed):
                host = self.start(REPLAY, self.video)
                pid = self.pid_of(self.read_until(host, r"^ready$"))
                os.kill(pid, signal.SIGSTOP)  # it can see no stop file now
                asked = time.monotonic()
                host.send_signal(signal.SIGTERM)
                lines = self.read_until(host, r"sending SIGINT")
                self.assertGreaterEqual(time.monotonic() - asked, 2.0)
                self.assertIn("stopping: stop file created", lines)
                if resumed:
                    os.kill(pid, signal.SIGCONT)
                out, err = host.communicate(timeout=30)
                rest = out.splitlines()
                self.assertEqual(rest[-1], last, err)
                self.assertEqual(host.returncode, expected_status, err)
                self.assertEqual(any("sending SIGKILL" in line for line in rest), not resumed)
                self.assert_gone(pid)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
