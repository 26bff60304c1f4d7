#!/usr/bin/env python3
"""A minimal host: starts the detector, prints what it reports, asks it to stop
after five score lines, and returns the detector's exit status.

    python3 examples/host.py build/src/presence_detector/presence_detector 0
"""
import json, os, subprocess, sys

stop_file = os.path.join(os.environ.get("TMPDIR", "/tmp"), "presence_detector.stop")
detector = subprocess.Popen(sys.argv[1:], stdout=subprocess.PIPE, text=True)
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
sys.exit(detector.wait())
