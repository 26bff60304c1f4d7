#!/usr/bin/env python3
"""A minimal host: starts the detector, prints what it reports, asks it to stop
after five score lines, and returns the detector's exit status.

    python3 examples/host.py build/src/presence_detector/presence_detector 0
"""
import json, os, subprocess, sys, tempfile

# The detector's stop file lies in its TMPDIR. A private one: in a shared /tmp
# another user could take the name first, and our stop file could never be made.
with tempfile.TemporaryDirectory(prefix="presence-") as private_tmp:
    stop_file = os.path.join(private_tmp, "presence_detector.stop")
    detector = subprocess.Popen(sys.argv[1:], stdout=subprocess.PIPE, text=True,
                                env=dict(os.environ, TMPDIR=private_tmp))
    scores = 0
    for line in detector.stdout:
        status = json.loads(line)
        if "score" in status:
            scores += 1
            print(f"face in view: {status['present']} ({status['score']}% of frames)")
            if scores == 5:
                open(stop_file, "w").close()  # ask the detector to stop
        else:
            print(status)
    exit_status = detector.wait()
sys.exit(exit_status)
