#!/usr/bin/env python3
"""A host for the presence detector, written to docs/protocol.md: it starts the
detector with a private TMPDIR, prints what the status lines say, relays the
detector's standard error, stops it with the stop file (then SIGINT, then
SIGKILL if it does not end), and decides from the exit status whether to start
it again.

    python3 examples/host.py [--scores N] [--restarts N] DETECTOR [ARGUMENT...]

It runs until it gets SIGINT (Ctrl-C), SIGTERM or SIGHUP, or until N score
lines (--scores) have come; a detector that lost its camera is started again
up to N times (--restarts, default 3) with a growing pause. Its exit status is
the detector's last one (128 + the signal's number if a signal killed it).
"""
import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

STOP_FILE_GRACE = 2.0  # seconds from the stop file to SIGINT
SIGINT_GRACE = 1.0  # seconds from SIGINT to SIGKILL
FIRST_BACKOFF = 1.0  # seconds before the first restart; doubled after each
LONGEST_BACKOFF = 60.0
GOOD_RUN = 60.0  # a run this long starts the back-off afresh

# What each exit status means, and whether to start the detector again.
STATUSES = {
    0: ("stopped on request", False),
    1: ("no model file, or the camera did not open", False),
    2: ("bad argument", False),
    65: ("the model file cannot be loaded; reinstall the detector", False),
    70: ("internal failure; report it", False),
    74: ("the camera stopped delivering, or the status channel failed", True),
    129: ("ended by SIGHUP", False),
    130: ("ended by SIGINT", False),
    143: ("ended by SIGTERM", False),
}

host_stop = threading.Event()  # set by our own SIGINT, SIGTERM or SIGHUP
output_broken = False


def say(text):
    """Prints a report line; once our standard output is gone, to standard error."""
    global output_broken
    if not output_broken:
        try:
            print(text, flush=True)
            return
        except BrokenPipeError:
            # Whoever read our reports has gone: nothing left to do but stop.
            output_broken = True
            host_stop.set()
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())  # keeps Python's exit quiet
    print(text, file=sys.stderr, flush=True)


def read_lines(stream, lines):
    for line in stream:
        lines.put(line)
    lines.put(None)  # end of output


def relay_diagnostics(stream):
    # Read all the time, on a thread of its own: the detector's diagnostics belong in our log.
    for line in stream:
        sys.stderr.write("detector: " + line)
        sys.stderr.flush()


def parse(line):
    """A status line as a dict; None for a line that is not a JSON object (ignored)."""
    try:
        status = json.loads(line)
    except ValueError:
        return None
    return status if isinstance(status, dict) else None


def run_once(command, scores_wanted):
    """Runs the detector once; returns its exit status (128 + N if signal N killed it)."""
    # A private directory per run: no other detector or user shares the stop file,
    # and a stop file left behind by one run cannot stop the next.
    private_tmp = tempfile.mkdtemp(prefix="presence-")
    stop_file = os.path.join(private_tmp, "presence_detector.stop")
    try:
        # A session of its own: a Ctrl-C at the terminal reaches us only, and we stop the detector.
        detector = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True, start_new_session=True,
                                    env=dict(os.environ, TMPDIR=private_tmp))
        say(f"started detector, pid {detector.pid}")
        lines = queue.Queue()
        threading.Thread(target=read_lines, args=(detector.stdout, lines), daemon=True).start()
        relay = threading.Thread(target=relay_diagnostics, args=(detector.stderr,), daemon=True)
        relay.start()

        scores = 0
        output_ended = None  # when standard output ended
        stop_asked = interrupt_sent = None  # when the stop file was made, when SIGINT was sent
        killed = False
        while not (output_ended and detector.poll() is not None):
            try:
                line = lines.get(timeout=0.1)
            except queue.Empty:
                line = ""
            if line is None:
                output_ended = time.monotonic()
            elif line:
                status = parse(line)
                if status is None:
                    pass
                elif "score" in status:
                    scores += 1
                    say(f"face in view: {'yes' if status.get('present') else 'no'} ({status['score']}% of frames)")
                elif "error" in status:
                    say(f"error: {status['error']}")
                elif "info" in status:
                    say(f"info: {status['info']}")
                    if str(status["info"]).startswith("Camera resolution: "):
                        say("ready")  # the detector is sampling from here on
                # Any other key is ignored: later versions may add some.

            # The stop sequence: the stop file, then SIGINT, then SIGKILL.
            now = time.monotonic()
            # A detector whose output has ended exits at once; one that does not is stopped too.
            hung = output_ended is not None and now - output_ended > 1.0
            wanted = host_stop.is_set() or scores == scores_wanted or hung
            if stop_asked is None and wanted:
                open(stop_file, "w").close()
                stop_asked = now
                say("stopping: stop file created")
            elif interrupt_sent is None and stop_asked is not None and now - stop_asked > STOP_FILE_GRACE:
                say(f"stopping: no exit {STOP_FILE_GRACE:g} s after the stop file, sending SIGINT")
                detector.send_signal(signal.SIGINT)
                interrupt_sent = now
            elif interrupt_sent is not None and not killed and now - interrupt_sent > SIGINT_GRACE:
                say(f"stopping: no exit {SIGINT_GRACE:g} s after SIGINT, sending SIGKILL")
                detector.kill()
                killed = True
        status = detector.wait()
        relay.join(1.0)  # the last diagnostics, which say why it ended
        return 128 - status if status < 0 else status
    finally:
        shutil.rmtree(private_tmp, ignore_errors=True)


def main(argv):
    scores_wanted, restarts = None, 3
    while len(argv) > 1 and argv[0] in ("--scores", "--restarts"):
        if argv[0] == "--scores":
            scores_wanted = int(argv[1])
        else:
            restarts = int(argv[1])
        argv = argv[2:]
    if not argv:
        print("usage: host.py [--scores N] [--restarts N] DETECTOR [ARGUMENT...]", file=sys.stderr)
        return 2
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, lambda *_: host_stop.set())

    backoff = FIRST_BACKOFF
    while True:
        started = time.monotonic()
        try:
            status = run_once(argv, scores_wanted)
        except OSError as error:  # the detector could not be started at all
            say(f"cannot start {argv[0]}: {error.strerror}")
            return 127
        if status > 128 and status - 128 not in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            meaning, again = f"killed by {signal.Signals(status - 128).name}", False
        else:
            meaning, again = STATUSES.get(status, ("unknown status; report it", False))
        say(f"detector ended: status {status} ({meaning})")
        if not again or host_stop.is_set():
            return status
        if restarts == 0:
            say("not restarting: no restarts left")
            return status
        restarts -= 1
        if time.monotonic() - started > GOOD_RUN:
            backoff = FIRST_BACKOFF
        say(f"restarting in {backoff:g} s")
        if host_stop.wait(backoff):
            return status
        backoff = min(backoff * 2, LONGEST_BACKOFF)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
