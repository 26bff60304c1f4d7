#!/bin/busybox sh
# shellcheck shell=dash disable=SC1091  # busybox ash: local, as dash; /check.conf is made by the host
# The init of the camera check's virtual machine (scripts/camera-check.sh puts it in the
# initramfs). It loads vivid, the kernel's virtual camera driver, with one instance per build,
# runs every case below on each build, and prints one result line a case on the console:
#   camera-check: BUILD CASE pass: WHAT WAS SEEN
#   camera-check: BUILD CASE FAIL: WHAT WENT WRONG
# then "camera-check: done", and powers the machine off. /check.conf names the builds
# (BUILDS, BIN_<build>, ENV_<build>), the camera-lost status and the frames for the face case.
#
# A case is a function case_NAME; CASES lists them in the order they run on one vivid instance.
# unplug comes last: vivid's disconnect takes the instance's device nodes away for good.
CASES="locked face stall_silence stall_stop stall_interrupt missing_camera unplug"

/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
. /check.conf

say() { echo "camera-check: $*"; }
echo  # the firmware's last screen codes end on this line, not on the first result's

# The host's probe of its accelerator: a boot this far is all it asks.
if grep -q camera_check_probe /proc/cmdline; then
  say probe
  poweroff -f
fi

# ---- time, processes, lines

# Time since boot, in hundredths of a second.
now() { awk '{ printf "%d\n", $1 * 100 }' /proc/uptime; }
seconds() { awk -v t="$1" 'BEGIN { printf "%.2f", t / 100 }'; }

# True while the process runs (a child that ended stays a zombie until waited for).
alive() {
  local state
  state=$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null)
  [ -n "$state" ] && [ "$state" != Z ]
}

lines_matching() { grep -c "$2" "$1" 2>/dev/null || true; }

# FILE PATTERN COUNT SECONDS PID: waits until FILE holds COUNT lines matching PATTERN;
# false when SECONDS pass or PID ends first.
wait_for_lines() {
  local deadline=$(($(now) + $4 * 100))
  while [ "$(lines_matching "$1" "$2")" -lt "$3" ]; do
    alive "$5" && [ "$(now)" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

# PID SECONDS: waits for PID to end; STATUS is its exit status ("killed" when it had to be
# killed after SECONDS), ENDED the time it was seen gone.
wait_end() {
  local deadline=$(($(now) + $2 * 100))
  while alive "$1"; do
    if [ "$(now)" -ge "$deadline" ]; then
      kill -9 "$1"
      wait "$1"
      STATUS=killed
      ENDED=$(now)
      return 1
    fi
    sleep 0.05
  done
  ENDED=$(now)
  wait "$1"
  STATUS=$?
}

# PID SECONDS: waits until PID has waited for a frame for 1.5 s on end: every sample a
# quarter of a second apart finds it in select (pselect6, select) or pausing between failed
# reads (clock_nanosleep, nanosleep). False when SECONDS pass or PID ends first.
wait_stalled() {
  local deadline=$(($(now) + $2 * 100)) waiting=0
  while [ "$waiting" -lt 6 ]; do
    alive "$1" && [ "$(now)" -lt "$deadline" ] || return 1
    case "$(cut -d' ' -f1 "/proc/$1/syscall" 2>/dev/null)" in
      270 | 23 | 230 | 35) waiting=$((waiting + 1)) ;;
      *) waiting=0 ;;
    esac
    sleep 0.25
  done
}

child_of() {
  local stat pid _ state parent rest
  for stat in /proc/[0-9]*/stat; do
    read -r pid _ state parent rest <"$stat" 2>/dev/null || continue
    [ "$parent" = "$1" ] && echo "$pid"
  done
}

# ---- one case

FAILS=""
fail() { FAILS="$FAILS; $*"; }
report() {
  if [ -z "$FAILS" ]; then say "$BUILD $CASE pass: $*"; else say "$BUILD $CASE FAIL:${FAILS#;}"; fi
  FAILS=""
}

# [WRAPPER...]: starts the detector on INDEX in the background: PID, its lines in OUT, its
# diagnostics in ERR.
start() {
  OUT=/tmp/$BUILD-$CASE.out
  ERR=/tmp/$BUILD-$CASE.err
  rm -f "$STOP"
  # shellcheck disable=SC2086  # ENV holds several assignments
  default-signals env $ENV "$@" "$BIN" "$INDEX" >"$OUT" 2>"$ERR" &
  PID=$!
}

line() { sed -n "$1p" "$OUT"; }
last_line() { tail -n "$1" "$OUT" | head -n 1; }

# W H: the four start-up lines, the camera answering with W x H.
check_startup() {
  [ "$(line 1)" = "{\"info\": \"Starting presence detector with camera index $INDEX\"}" ] || fail "line 1: $(line 1)"
  case "$(line 2)" in '{"info": "Model path: '*) ;; *) fail "line 2: $(line 2)" ;; esac
  [ "$(line 3)" = "{\"info\": \"Camera $INDEX opened successfully\"}" ] || fail "line 3: $(line 3)"
  [ "$(line 4)" = "{\"info\": \"Camera resolution: $1x$2\"}" ] || fail "line 4: $(line 4)"
}

# After a requested stop: status 0, the stop line and the exit line last, the stop file gone.
check_stopped() {
  [ "$STATUS" = 0 ] || fail "status $STATUS, not 0"
  [ "$(last_line 2)" = '{"info": "Stop signal detected, exiting gracefully"}' ] || fail "no stop line before the exit line"
  [ "$(last_line 1)" = '{"info": "Presence detector exited"}' ] || fail "last line: $(last_line 1)"
  [ ! -e "$STOP" ] || fail "the stop file is still there"
}

check_no_lock_gap() {
  ! grep -q "locked without" "$ERR" || fail "$(grep "locked without" "$ERR" | head -n 1)"
}

ctl() { v4l2-ctl -d "$CAMERA" "$@" >/dev/null || fail "v4l2-ctl $*"; }

# The webcam input, as it delivers frames by itself; no loop, no drops.
webcam() { ctl -i 0 -c loop_video=0,percentage_of_dropped_buffers=0; }

# ---- the cases

# Locked, under strace: score lines, the lock's layers, a clean stop, and no call refused
# after the system-call filter went on.
case_locked() {
  webcam
  local trace=/tmp/$BUILD-locked.trace detector
  start strace -f -qq -o "$trace"
  wait_for_lines "$OUT" '"score"' 5 60 "$PID" || fail "fewer than 5 score lines"
  detector=$(child_of "$PID")
  grep -q '^Seccomp:[[:space:]]*2$' "/proc/$detector/status" || fail "not Seccomp: 2"
  grep -q '^NoNewPrivs:[[:space:]]*1$' "/proc/$detector/status" || fail "not NoNewPrivs: 1"
  local scores asked
  scores=$(lines_matching "$OUT" '"score"')
  asked=$(now)
  touch "$STOP"
  wait_end "$PID" 20
  check_startup 320 180
  check_stopped
  check_no_lock_gap
  grep -q 'seccomp(SECCOMP_SET_MODE_FILTER' "$trace" || fail "no seccomp filter in the trace"
  local refused after
  refused=$(awk '/seccomp\(SECCOMP_SET_MODE_FILTER/ { locked = 1; next } locked && / = -1 E(PERM|NOSYS|ACCES) / { print }' "$trace")
  after=$(awk '/seccomp\(SECCOMP_SET_MODE_FILTER/ { locked = 1; next } locked { n++ } END { print n + 0 }' "$trace")
  [ -z "$refused" ] || fail "refused after the lock: $(echo "$refused" | head -n 3)"
  report "$scores score lines, Seccomp 2, NoNewPrivs 1, stop -> 0 in $(seconds $((ENDED - asked))) s," \
    "no call refused among $after traced after the lock"
}

# Faces through the driver: frames of a photograph written to vivid's output device come back
# on its capture device (vivid's loop, HDMI in and out at 640x480, the same BGR3 format; no
# scaling, which vivid's loop cannot do safely), then a frame without a face.
case_face() {
  ctl -i 3 --set-dv-bt-timings index=0 \
    -c loop_video=1,enable_capture_scaler=0,enable_capture_composing=0,enable_capture_cropping=0
  v4l2-ctl -d "$OUTPUT" -o 1 --set-dv-bt-timings index=0 \
    --set-fmt-video-out=width=640,height=480,pixelformat=BGR3,field=none >/dev/null || fail "output format"
  v4l2-ctl -d "$OUTPUT" --stream-out-mmap --stream-from="$FACE_FRAME" --stream-loop 2>/dev/null &
  local writer=$!
  start
  wait_for_lines "$OUT" '"present": true' 3 60 "$PID" || fail "fewer than 3 score lines with a face"
  local with_face
  with_face=$(lines_matching "$OUT" '"score"')
  [ "$(lines_matching "$OUT" '"present": false')" = 0 ] || fail "a window without a face while the face was shown"
  kill "$writer"
  wait "$writer"
  v4l2-ctl -d "$OUTPUT" --stream-out-mmap --stream-from="$EMPTY_FRAME" --stream-loop 2>/dev/null &
  writer=$!
  wait_for_lines "$OUT" '"present": false' 2 60 "$PID" || fail "fewer than 2 score lines without a face"
  touch "$STOP"
  wait_end "$PID" 20
  kill "$writer"
  wait "$writer"
  check_startup 640 480
  check_stopped
  [ "$(tail -n 4 "$OUT" | head -n 2 | grep -c '"present": false')" = 2 ] || fail "the last windows were not without a face"
  ctl -i 0 -c loop_video=0
  report "$with_face score lines while the face was shown, all present, then" \
    "$(lines_matching "$OUT" '"present": false') without; stop -> 0"
}

# A camera that stays but sends nothing: the run gives up on it 5 s after the last frame, at the
# end of the read then waiting (at most 1 s, after a retry pause of at most 0.1 s: 6.1 s, and
# the emulator's time to hand the last frame over), and ends with the camera-lost status. Both times
# are read from the trace of the driver's requests: the last frame taken (DQBUF) and the release
# (STREAMOFF), the clean-up's first step; the emulator's slow clean-up is left out.
case_stall_silence() {
  webcam
  local trace=/tmp/$BUILD-stall.trace
  start strace -f -ttt -e trace=ioctl -o "$trace"
  wait_for_lines "$OUT" '"score"' 1 60 "$PID" || fail "no score line"
  ctl -c percentage_of_dropped_buffers=100
  wait_end "$PID" 30
  [ "$STATUS" = "$CAMERA_LOST_STATUS" ] || fail "status $STATUS, not $CAMERA_LOST_STATUS"
  [ "$(last_line 1)" = '{"info": "Presence detector exited"}' ] || fail "last line: $(last_line 1)"
  local times gap ended
  times=$(awk '{ for (i = 1; i <= 2; i++) if ($i ~ /^[0-9]+\.[0-9]+$/) t = $i }
               /VIDIOC_DQBUF/ && / = 0$/ && !released { frame = t }
               /VIDIOC_STREAMOFF/ && !released { released = t }
               /\+\+\+ exited with/ { end = t }
               END { if (frame && released && end) printf "%.2f %.2f", released - frame, end - frame }' "$trace")
  gap=${times% *}
  ended=${times#* }
  if [ -z "$times" ]; then
    fail "no frame, release or exit in the trace"
  elif awk -v g="$gap" 'BEGIN { exit !(g > 6.4) }'; then
    fail "released the camera $gap s after the last frame"
  fi
  ctl -c percentage_of_dropped_buffers=0
  report "released the camera $gap s after the last frame, status $STATUS at $ended s"
}

# ACTION WHAT STATUS LIMIT: during a stall, ACTION; the run ends with STATUS within LIMIT s (TOOK).
stall_and() {
  webcam
  start
  wait_for_lines "$OUT" '"score"' 1 60 "$PID" || fail "no score line"
  ctl -c percentage_of_dropped_buffers=100
  wait_stalled "$PID" 30 || fail "the stall was never seen"
  local asked
  asked=$(now)
  $1
  wait_end "$PID" 20
  TOOK=$(seconds $((ENDED - asked)))
  [ "$STATUS" = "$3" ] || fail "status $STATUS, not $3"
  awk -v t="$TOOK" -v l="$4" 'BEGIN { exit !(t <= l) }' || fail "ended $TOOK s after the $2, more than $4 s"
  ctl -c percentage_of_dropped_buffers=0
}

make_stop_file() { touch "$STOP"; }
interrupt() { kill -INT "$PID"; }

# The stop file, made while reads wait for a frame that never comes: obeyed within the read's
# wait (1 s) and an iteration.
case_stall_stop() {
  stall_and make_stop_file "stop file" 0 2.0
  check_stopped
  # OpenCV warns at each read that waited in vain; standard error must not get one a second.
  [ "$(lines_matching "$ERR" 'select() timeout')" = 0 ] || fail "OpenCV's select() timeout warnings on standard error"
  report "stop file during the stall -> stop line, 0, in $TOOK s"
}

case_stall_interrupt() {
  stall_and interrupt "interrupt" 130 1.0
  [ "$(last_line 1)" = '{"info": "Presence detector exited"}' ] || fail "last line: $(last_line 1)"
  report "SIGINT during the stall -> 130 in $TOOK s"
}

# An index no device answers: the error line after the first two, status 1.
case_missing_camera() {
  local index=$INDEX
  INDEX=9
  [ ! -e /dev/video9 ] || fail "/dev/video9 exists"
  start
  wait_end "$PID" 30
  [ "$STATUS" = 1 ] || fail "status $STATUS, not 1"
  [ "$(line 1)" = '{"info": "Starting presence detector with camera index 9"}' ] || fail "line 1: $(line 1)"
  [ "$(line 3)" = '{"error": "Could not open camera 9"}' ] || fail "line 3: $(line 3)"
  [ "$(wc -l <"$OUT")" = 3 ] || fail "$(wc -l <"$OUT") lines, not 3"
  INDEX=$index
  report "camera 9 -> the error line, status 1"
}

# vivid's disconnect button: the capture fails as an unplugged camera's does.
case_unplug() {
  webcam
  start
  wait_for_lines "$OUT" '"score"' 1 60 "$PID" || fail "no score line"
  local asked took
  asked=$(now)
  ctl -c disconnect=1
  wait_end "$PID" 30
  took=$(seconds $((ENDED - asked)))
  [ "$STATUS" = "$CAMERA_LOST_STATUS" ] || fail "status $STATUS, not $CAMERA_LOST_STATUS"
  awk -v t="$took" 'BEGIN { exit !(t <= 6.0) }' || fail "ended $took s after the unplug"
  [ "$(last_line 1)" = '{"info": "Presence detector exited"}' ] || fail "last line: $(last_line 1)"
  report "status $STATUS $took s after the unplug, exit line sent"
}

# ---- the builds

# The video node of vivid instance N whose kind is KIND (vid-cap, vid-out).
node_of() {
  local name
  for name in /sys/class/video4linux/video*/name; do
    [ "$(cat "$name")" = "$(printf 'vivid-%03d-%s' "$1" "$2")" ] && basename "$(dirname "$name")"
  done
}

run_build() {
  BUILD=$1
  eval "BIN=\$BIN_$BUILD ENV=\$ENV_$BUILD"
  local capture output
  capture=$(node_of "$2" vid-cap)
  output=$(node_of "$2" vid-out)
  CAMERA=/dev/$capture
  OUTPUT=/dev/$output
  INDEX=${capture#video}
  export TMPDIR=/tmp/$BUILD
  mkdir -p "$TMPDIR"
  STOP=$TMPDIR/presence_detector.stop
  for CASE in $CASES; do
    "case_$CASE"
  done
}

while read -r module; do
  if [ "$module" = vivid ]; then
    # shellcheck disable=SC2086,SC2153  # one word a build; BUILDS comes from /check.conf
    set -- $BUILDS
    types=$(for _ in "$@"; do printf '0x101,'; done)
    # A video capture and a video output node per instance.
    insmod /modules/vivid.ko n_devs=$# node_types="${types%,}" || say "loading vivid FAIL"
  else
    insmod "/modules/$module.ko" || say "loading $module FAIL"
  fi
done </modules/order

instance=0
for build in $BUILDS; do
  if [ "$PARALLEL" = yes ]; then
    run_build "$build" "$instance" &
  else
    run_build "$build" "$instance"
  fi
  instance=$((instance + 1))
done
wait
say "done"
poweroff -f
