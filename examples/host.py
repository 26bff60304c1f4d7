#!/usr/bin/env python3
"""A host for the presence detector, written to docs/protocol.md: it starts the
detector with a private TMPDIR, prints what the status lines say, relays the
detector's standard error, watches that a line comes at least every 10 s,
stops it with the stop sequence (the stop file; then SIGCONT and SIGTERM; then
SIGKILL), and decides from the exit status whether to start it again.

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

STOP_FILE_GRACE = 2.0  # seconds from the stop file to SIGCONT and SIGTERM
SIGTERM_GRACE = 1.0  # seconds from SIGTERM to SIGKILL
WATCHDOG = 10.0  # seconds without a line after which the detector is stuck (protocol.md, Timing)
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


def score_text(score):
    """A score as the other examples print it: 100, 66.67, 12.5, 0."""
    return f"{score:g}"


def run_once(command, scores_wanted):
    """Runs the detector once; returns its exit status (128 + N if signal N killed it) and
    whether the watchdog stopped it."""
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
        last_line = time.monotonic()  # the watchdog counts from exec, then from each line
        stuck = False  # the watchdog fired
        stop_asked = terminate_sent = None  # when the stop file was made, when SIGTERM was sent
        killed = False
        while not (output_ended and detector.poll() is not None):
            try:
                line = lines.get(timeout=0.1)
            except queue.Empty:
                line = ""
            if line is None:
                output_ended = time.monotonic()
            elif line:
                last_line = time.monotonic()
                status = parse(line)
                if status is None:
                    pass
                elif "score" in status:
                    scores += 1
                    say(f"face in view: {'yes' if status.get('present') else 'no'} "
                        f"({score_text(status['score'])}% of frames)")
                elif "error" in status:
                    say(f"error: {status['error']}")
                elif "info" in status:
                    say(f"info: {status['info']}")
                    if str(status["info"]).startswith("Camera resolution: "):
                        say("ready")  # the detector is sampling from here on
                # Any other key is ignored: later versions may add some.

            now = time.monotonic()
            if stop_asked is None and output_ended is None and now - last_line > WATCHDOG:
                say(f"watchdog: no line for {WATCHDOG:g} s, the detector is stuck")
                stuck = True
            # The stop sequence: the stop file; then SIGCONT and SIGTERM; then SIGKILL. The
            # signals go to the detector's process group, its helpers with it: SIGCONT resumes
            # them all if someone stopped the group (SIGSTOP, a terminal's Ctrl-Z).
            # A detector whose output has ended exits at once; one that does not is stopped too.
            hung = output_ended is not None and now - output_ended > 1.0
            wanted = host_stop.is_set() or scores == scores_wanted or hung or stuck
            if stop_asked is None and wanted:
                open(stop_file, "w").close()
                stop_asked = now
                say("stopping: stop file created")
            elif terminate_sent is None and stop_asked is not None and now - stop_asked > STOP_FILE_GRACE:
                say(f"stopping: no exit {STOP_FILE_GRACE:g} s after the stop file, sending SIGCONT and SIGTERM")
                signal_group(detector, signal.SIGCONT)
                signal_group(detector, signal.SIGTERM)
                terminate_sent = now
            elif terminate_sent is not None and not killed and now - terminate_sent > SIGTERM_GRACE:
                say(f"stopping: no exit {SIGTERM_GRACE:g} s after SIGTERM, sending SIGKILL")
                signal_group(detector, signal.SIGKILL)
                killed = True
        status = detector.wait()
        relay.join(1.0)  # the last diagnostics, which say why it ended
        if killed and os.path.lexists(stop_file):
            os.remove(stop_file)  # no clean-up after SIGKILL: the stop file is ours to remove
        return (128 - status if status < 0 else status), stuck
    finally:
        shutil.rmtree(private_tmp, ignore_errors=True)


def signal_group(detector, number):
    """Sends a signal to the detector's process group (its own: start_new_session)."""
    try:
        os.killpg(detector.pid, number)
    except ProcessLookupError:  # it has ended meanwhile, helpers and all
        pass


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
            status, stuck = run_once(argv, scores_wanted)
        except OSError as error:  # the detector could not be started at all
            say(f"cannot start {argv[0]}: {error.strerror}")
            return 127
        if stuck:  # whatever status the stop sequence ended it with: start it again, as after a lost camera
            meaning, again = "stuck, stopped by the watchdog", True
        elif status > 128 and status - 128 not in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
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
