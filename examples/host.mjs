// A host for the presence detector, written to docs/protocol.md, in Node.js with
// nothing but its own modules: it starts the detector with a private TMPDIR,
// prints what the status lines say, relays the detector's standard error,
// watches that a line comes at least every 10 s, stops it with the stop
// sequence (the stop file; then SIGCONT and SIGTERM; then SIGKILL), and decides
// from the exit status whether to start it again.
//
//     node examples/host.mjs [--scores N] [--restarts N] DETECTOR [ARGUMENT...]
//
// It runs until it gets SIGINT (Ctrl-C), SIGTERM or SIGHUP, or until N score
// lines (--scores) have come; a detector that lost its camera is started again
// up to N times (--restarts, default 3) with a growing pause. Its exit status is
// the detector's last one (128 + the signal's number if a signal killed it).

import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";

const STOP_FILE_GRACE_MS = 2000; // from the stop file to SIGCONT and SIGTERM
const SIGTERM_GRACE_MS = 1000; // from SIGTERM to SIGKILL
const WATCHDOG_MS = 10000; // without a line, the detector is stuck (protocol.md, Timing)
const FIRST_BACKOFF_MS = 1000; // before the first restart; doubled after each
const LONGEST_BACKOFF_MS = 60000;
const GOOD_RUN_MS = 60000; // a run this long starts the back-off afresh

// What each exit status means, and whether to start the detector again.
const STATUSES = {
  0: ["stopped on request", false],
  1: ["no model file, or the camera did not open", false],
  2: ["bad argument", false],
  65: ["the model file cannot be loaded; reinstall the detector", false],
  70: ["internal failure; report it", false],
  74: ["the camera stopped delivering, or the status channel failed", true],
  129: ["ended by SIGHUP", false],
  130: ["ended by SIGINT", false],
  143: ["ended by SIGTERM", false],
};

let hostStopped = false; // by our own SIGINT, SIGTERM or SIGHUP, or our output gone
let stopCurrent = () => {}; // stops the detector that runs now
let outputBroken = false;

// Prints a report line; once our standard output is gone, to standard error.
function say(text) {
  if (outputBroken) process.stderr.write(text + "\n");
  else process.stdout.write(text + "\n");
}
process.stdout.on("error", () => {
  // Whoever read our reports has gone: nothing left to do but stop.
  outputBroken = true;
  stopHost();
});

function stopHost() {
  hostStopped = true;
  stopCurrent();
}

// A status line as an object; null for a line that is not a JSON object (ignored).
function parse(line) {
  try {
    const status = JSON.parse(line);
    return status !== null && typeof status === "object" && !Array.isArray(status) ? status : null;
  } catch {
    return null;
  }
}

// Sends a signal to the detector's process group (its own: detached), its helpers with it.
function signalGroup(detector, name) {
  try {
    process.kill(-detector.pid, name);
  } catch {
    // it has ended meanwhile, helpers and all
  }
}

// Runs the detector once; resolves to its exit status (128 + N if signal N killed it)
// and whether the watchdog stopped it.
function runOnce(command, args, scoresWanted) {
  // A private directory per run: no other detector or user shares the stop file,
  // and a stop file left behind by one run cannot stop the next.
  const privateTmp = fs.mkdtempSync(path.join(os.tmpdir(), "presence-"));
  const stopFile = path.join(privateTmp, "presence_detector.stop");
  return new Promise((resolve, reject) => {
    // A process group of its own: a Ctrl-C at the terminal reaches us only, and we stop the detector.
    const detector = spawn(command, args, {
      stdio: ["ignore", "pipe", "pipe"],
      env: { ...process.env, TMPDIR: privateTmp },
      detached: true,
    });
    const timers = [];
    let stopAsked = false;
    let stuck = false;
    let killed = false;
    let watchdog; // counted from the start, then from each line
    // The stop sequence: the stop file; then SIGCONT and SIGTERM; then SIGKILL. The signals go
    // to the process group: SIGCONT resumes it all if someone stopped it (SIGSTOP, Ctrl-Z).
    const stop = () => {
      if (stopAsked) return;
      stopAsked = true;
      clearTimeout(watchdog);
      fs.writeFileSync(stopFile, "");
      say("stopping: stop file created");
      timers.push(setTimeout(() => {
        say(`stopping: no exit ${STOP_FILE_GRACE_MS / 1000} s after the stop file, sending SIGCONT and SIGTERM`);
        signalGroup(detector, "SIGCONT");
        signalGroup(detector, "SIGTERM");
        timers.push(setTimeout(() => {
          say(`stopping: no exit ${SIGTERM_GRACE_MS / 1000} s after SIGTERM, sending SIGKILL`);
          signalGroup(detector, "SIGKILL");
          killed = true;
        }, SIGTERM_GRACE_MS));
      }, STOP_FILE_GRACE_MS));
    };
    const watch = () => {
      clearTimeout(watchdog);
      if (stopAsked) return;
      watchdog = setTimeout(() => {
        say(`watchdog: no line for ${WATCHDOG_MS / 1000} s, the detector is stuck`);
        stuck = true;
        stop();
      }, WATCHDOG_MS);
    };
    watch();

    detector.on("error", (error) => {
      fs.rmSync(privateTmp, { recursive: true, force: true });
      reject(error);
    });
    detector.on("spawn", () => {
      say(`started detector, pid ${detector.pid}`);
      stopCurrent = stop;
      if (hostStopped) stop();
    });

    let scores = 0;
    readline.createInterface({ input: detector.stdout }).on("line", (line) => {
      watch();
      const status = parse(line);
      if (status === null) return;
      if ("score" in status) {
        scores += 1;
        say(`face in view: ${status.present ? "yes" : "no"} (${status.score}% of frames)`);
        if (scores === scoresWanted) stop();
      } else if ("error" in status) {
        say(`error: ${status.error}`);
      } else if ("info" in status) {
        say(`info: ${status.info}`);
        if (String(status.info).startsWith("Camera resolution: ")) say("ready"); // sampling from here on
      }
      // Any other key is ignored: later versions may add some.
    });
    // Read all the time: the detector's diagnostics belong in our log.
    readline.createInterface({ input: detector.stderr }).on("line", (line) => {
      process.stderr.write(`detector: ${line}\n`);
    });
    // A detector whose output has ended exits at once; one that does not is stopped too.
    detector.stdout.on("end", () => {
      clearTimeout(watchdog);
      timers.push(setTimeout(stop, 1000));
    });

    // "close": the process has ended and its output has been read to the end.
    detector.on("close", (code, signal) => {
      timers.forEach(clearTimeout);
      clearTimeout(watchdog);
      stopCurrent = () => {};
      // No clean-up after SIGKILL: the stop file is ours to remove (with the whole directory).
      if (killed) fs.rmSync(stopFile, { force: true });
      fs.rmSync(privateTmp, { recursive: true, force: true });
      resolve({ status: code !== null ? code : 128 + os.constants.signals[signal], stuck });
    });
  });
}

const sleep = (ms) =>
  new Promise((resolve) => {
    const timer = setTimeout(resolve, ms);
    stopCurrent = () => {
      clearTimeout(timer);
      resolve();
    };
  });

async function main(argv) {
  let scoresWanted = null;
  let restarts = 3;
  while (argv.length > 1 && (argv[0] === "--scores" || argv[0] === "--restarts")) {
    if (argv[0] === "--scores") scoresWanted = Number(argv[1]);
    else restarts = Number(argv[1]);
    argv = argv.slice(2);
  }
  if (argv.length === 0) {
    process.stderr.write("usage: host.mjs [--scores N] [--restarts N] DETECTOR [ARGUMENT...]\n");
    return 2;
  }
  for (const name of ["SIGINT", "SIGTERM", "SIGHUP"]) process.on(name, stopHost);

  let backoff = FIRST_BACKOFF_MS;
  for (;;) {
    const started = Date.now();
    let status, stuck;
    try {
      ({ status, stuck } = await runOnce(argv[0], argv.slice(1), scoresWanted));
    } catch (error) {
      say(`cannot start ${argv[0]}: ${error.message}`);
      return 127;
    }
    const byOwnSignal = [129, 130, 143].includes(status);
    // Stuck, whatever status the stop sequence ended it with: started again, as after a lost camera.
    const [meaning, again] = stuck
      ? ["stuck, stopped by the watchdog", true]
      : status > 128 && !byOwnSignal
        ? [`killed by ${Object.keys(os.constants.signals).find((k) => os.constants.signals[k] === status - 128)}`, false]
        : STATUSES[status] ?? ["unknown status; report it", false];
    say(`detector ended: status ${status} (${meaning})`);
    if (!again || hostStopped) return status;
    if (restarts === 0) {
      say("not restarting: no restarts left");
      return status;
    }
    restarts -= 1;
    if (Date.now() - started > GOOD_RUN_MS) backoff = FIRST_BACKOFF_MS;
    say(`restarting in ${backoff / 1000} s`);
    await sleep(backoff);
    stopCurrent = () => {};
    if (hostStopped) return status;
    backoff = Math.min(backoff * 2, LONGEST_BACKOFF_MS);
  }
}

process.exitCode = await main(process.argv.slice(2));
