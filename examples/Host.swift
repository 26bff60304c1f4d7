// A host for the presence detector in Swift, with Foundation alone, written to docs/protocol.md
// and doing what examples/host.py does, line for line: it starts the detector in a process group
// of its own with a private TMPDIR, prints what the status lines say, relays the detector's
// standard error, watches that a line comes at least every 10 s, stops it with the stop sequence
// (the stop file; then SIGCONT and SIGTERM to its group; then SIGKILL), and decides from the exit
// status whether to start it again.
//
//     swiftc -swift-version 6 -O examples/Host.swift -o host      (language mode 5 works as well)
//     ./host [--scores N] [--restarts N] DETECTOR [ARGUMENT...]
//     ./host --scores 5 build/tools/presence_replay build/demo/faces-then-none.avi   (no camera)
//     ./host build/src/presence_detector/presence_detector 0
//
// It runs until it gets SIGINT (Ctrl-C), SIGTERM or SIGHUP, or until N score lines (--scores)
// have come; a detector that lost its camera, or got stuck, is started again up to N times
// (--restarts, default 3) with a growing pause. Its exit status is the detector's last one
// (128 + the signal's number if a signal killed it).
//
// Everything runs on the main thread, in one loop that polls the detector's pipes: no closure
// holds the detector or a pipe, and there is no global mutable state, so nothing needs to be
// Sendable under Swift 6's concurrency checking. The detector is started with posix_spawn:
// Foundation's Process cannot give it a process group of its own. This host's own SIGINT,
// SIGTERM and SIGHUP are blocked and looked for in the loop (sigpending): no handler is needed.

import Foundation

/// The deadlines of docs/protocol.md ("Timing", "Stopping the detector", "Exit statuses").
enum Deadline {
    static let stopFileGrace: TimeInterval = 2  // from the stop file to SIGCONT and SIGTERM
    static let terminateGrace: TimeInterval = 1  // from SIGTERM to SIGKILL
    static let watchdog: TimeInterval = 10  // no line for this long: the detector is stuck
    static let firstBackoff: TimeInterval = 1  // before the first restart; doubled after each
    static let longestBackoff: TimeInterval = 60
    static let goodRun: TimeInterval = 60  // a run this long starts the back-off afresh
}

/// What an exit status means, and whether to start the detector again.
func meaning(of status: Int32, stuck: Bool) -> (text: String, again: Bool) {
    // Stuck, whatever status the stop sequence ended it with: started again, as after a lost camera.
    if stuck { return ("stuck, stopped by the watchdog", true) }
    switch status {
    case 0: return ("stopped on request", false)
    case 1: return ("no model file, or the camera did not open", false)
    case 2: return ("bad argument", false)
    case 65: return ("the model file cannot be loaded; reinstall the detector", false)
    case 70: return ("internal failure; report it", false)
    case 74: return ("the camera stopped delivering, or the status channel failed", true)
    case 129: return ("ended by SIGHUP", false)
    case 130: return ("ended by SIGINT", false)
    case 143: return ("ended by SIGTERM", false)
    case 129...255: return ("killed by \(signalName(status - 128))", false)
    default: return ("unknown status; report it", false)
    }
}

func signalName(_ number: Int32) -> String {
    switch number {
    case SIGKILL: return "SIGKILL"
    case SIGABRT: return "SIGABRT"
    case SIGSEGV: return "SIGSEGV"
    case SIGBUS: return "SIGBUS"
    case SIGILL: return "SIGILL"
    case SIGFPE: return "SIGFPE"
    case SIGTRAP: return "SIGTRAP"
    default: return "signal \(number)"
    }
}

/// A steady clock, in seconds.
func now() -> TimeInterval { ProcessInfo.processInfo.systemUptime }

/// Writes all of `text`; false when the descriptor takes no more (a reader that has gone).
func writeAll(_ fd: Int32, _ text: String) -> Bool {
    var bytes = Array(text.utf8)[...]
    while !bytes.isEmpty {
        let written = bytes.withUnsafeBytes { write(fd, $0.baseAddress, $0.count) }
        if written < 0 {
            if errno == EINTR { continue }
            return false
        }
        bytes = bytes.dropFirst(written)
    }
    return true
}

/// This host's own state: whether its output is gone, and whether it was asked to stop.
struct Host {
    private(set) var stopAsked = false
    private var outputBroken = false

    /// Prints a report line; once this host's standard output is gone, to standard error.
    mutating func say(_ text: String) {
        if !outputBroken {
            if writeAll(1, text + "\n") { return }
            // Whoever read our reports has gone: nothing left to do but stop.
            outputBroken = true
            stopAsked = true
        }
        _ = writeAll(2, text + "\n")
    }

    /// Blocks SIGINT, SIGTERM and SIGHUP, so that they wait to be seen by lookForSignals(), and
    /// SIGPIPE, so that a reader of our reports that goes away makes a write fail (EPIPE) rather
    /// than end this host. The detector is started with nothing blocked.
    static func takeSignals() {
        var held = sigset_t()
        sigemptyset(&held)
        for number in [SIGINT, SIGTERM, SIGHUP, SIGPIPE] { sigaddset(&held, number) }
        sigprocmask(SIG_BLOCK, &held, nil)
    }

    mutating func lookForSignals() {
        var pending = sigset_t()
        sigpending(&pending)
        for number in [SIGINT, SIGTERM, SIGHUP] where sigismember(&pending, number) == 1 { stopAsked = true }
    }
}

/// The lines of one of the detector's pipes, as they come; a last line without its newline counts too.
struct LineReader {
    let fd: Int32
    private var pending: [UInt8] = []
    private(set) var ended = false

    init(_ fd: Int32) { self.fd = fd }

    /// Reads what the pipe holds (poll said it is readable), and returns the lines it completed.
    mutating func take() -> [String] {
        let capacity = 4096
        var buffer = [UInt8](repeating: 0, count: capacity)
        let count = read(fd, &buffer, capacity)
        if count < 0 && errno == EINTR { return [] }
        if count <= 0 {  // the detector, and whatever held the pipe with it, has closed its end
            ended = true
            let last = pending
            pending.removeAll()
            return last.isEmpty ? [] : [String(decoding: last, as: UTF8.self)]
        }
        pending.append(contentsOf: buffer[0..<count])
        var lines: [String] = []
        while let newline = pending.firstIndex(of: UInt8(ascii: "\n")) {
            lines.append(String(decoding: pending[..<newline], as: UTF8.self))
            pending.removeSubrange(...newline)
        }
        return lines
    }
}

/// Waits at most `timeout` for any of the pipes that have not ended; says which are readable.
func readable(_ readers: [LineReader], within timeout: TimeInterval) -> [Bool] {
    let waiting = readers.indices.filter { !readers[$0].ended }
    if waiting.isEmpty {
        usleep(UInt32(timeout * 1_000_000))
        return readers.map { _ in false }
    }
    var pollers = waiting.map { pollfd(fd: readers[$0].fd, events: Int16(POLLIN), revents: 0) }
    var ready = readers.map { _ in false }
    if poll(&pollers, nfds_t(pollers.count), Int32(timeout * 1000)) > 0 {
        for (index, poller) in zip(waiting, pollers) { ready[index] = poller.revents != 0 }
    }
    return ready
}

func posixError(_ code: Int32, _ path: String) -> NSError {
    NSError(domain: NSPOSIXErrorDomain, code: Int(code), userInfo: [NSFilePathErrorKey: path])
}

/// A new directory that only this user can enter (mkdtemp), for the detector's TMPDIR: in a shared
/// one another user could take the stop file's name first, and the host could never stop it.
func makePrivateDirectory() throws -> String {
    let pattern = URL(fileURLWithPath: NSTemporaryDirectory()).appendingPathComponent("presence-XXXXXX").path
    var template = Array(pattern.utf8CString)
    let made: String? = template.withUnsafeMutableBufferPointer { buffer in
        guard let path = mkdtemp(buffer.baseAddress!) else { return nil }
        return String(cString: path)
    }
    guard let directory = made else { throw posixError(errno, pattern) }
    return directory
}

/// The detector, started with standard input on /dev/null, standard output and standard error on
/// pipes, no signal blocked, and a process group of its own (numbered by its pid), so that the
/// stop sequence's signals reach its two helper processes too.
struct Detector {
    let pid: pid_t
    let statusLines: Int32  // the reading end of its standard output
    let diagnostics: Int32  // the reading end of its standard error

    init(_ command: [String], tmpdir: String) throws {
        var output: [Int32] = [-1, -1]
        var errors: [Int32] = [-1, -1]
        guard pipe(&output) == 0 else { throw posixError(errno, "pipe") }
        guard pipe(&errors) == 0 else {
            close(output[0])
            close(output[1])
            throw posixError(errno, "pipe")
        }
        #if canImport(Darwin)
        var actions: posix_spawn_file_actions_t? = nil
        var attributes: posix_spawnattr_t? = nil
        #else
        var actions = posix_spawn_file_actions_t()
        var attributes = posix_spawnattr_t()
        #endif
        posix_spawn_file_actions_init(&actions)
        defer { posix_spawn_file_actions_destroy(&actions) }
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0)
        posix_spawn_file_actions_adddup2(&actions, output[1], 1)
        posix_spawn_file_actions_adddup2(&actions, errors[1], 2)
        for end in output + errors { posix_spawn_file_actions_addclose(&actions, end) }
        posix_spawnattr_init(&attributes)
        defer { posix_spawnattr_destroy(&attributes) }
        posix_spawnattr_setpgroup(&attributes, 0)
        var noSignals = sigset_t()
        sigemptyset(&noSignals)
        posix_spawnattr_setsigmask(&attributes, &noSignals)
        posix_spawnattr_setflags(&attributes, Int16(POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK))

        var environment = ProcessInfo.processInfo.environment
        environment["TMPDIR"] = tmpdir
        let arguments: [UnsafeMutablePointer<CChar>?] = command.map { strdup($0) } + [nil]
        let variables: [UnsafeMutablePointer<CChar>?] = environment.map { strdup("\($0.key)=\($0.value)") } + [nil]
        defer {
            for text in arguments + variables { free(text) }
        }
        var pid: pid_t = 0
        let result = posix_spawn(&pid, command[0], &actions, &attributes, arguments, variables)
        close(output[1])
        close(errors[1])
        guard result == 0 else {
            close(output[0])
            close(errors[0])
            throw posixError(result, command[0])
        }
        self.pid = pid
        statusLines = output[0]
        diagnostics = errors[0]
    }

    /// To the whole group: the detector and its helpers. One that has ended meanwhile is no error.
    func signal(_ number: Int32) { kill(-pid, number) }

    /// The wait status once it has ended; nil while it runs.
    func ended() -> Int32? {
        var status: Int32 = 0
        return waitpid(pid, &status, WNOHANG) == pid ? status : nil
    }
}

/// An exit status as a shell gives it: the code, or 128 + the signal (the W* macros do not reach Swift).
func exitStatus(fromWaitStatus status: Int32) -> Int32 {
    let signal = status & 0x7f
    return signal == 0 ? (status >> 8) & 0xff : 128 + signal
}

/// Prints what a status line says; returns whether it was a score line. A line that is not a
/// JSON object, and a key this host does not know, are ignored: later versions may add some.
func report(_ line: String, host: inout Host) -> Bool {
    guard let object = try? JSONSerialization.jsonObject(with: Data(line.utf8)),
          let status = object as? [String: Any] else { return false }
    if let score = status["score"] as? Double {
        let present = (status["present"] as? Bool) ?? false
        host.say("face in view: \(present ? "yes" : "no") (\(String(format: "%g", score))% of frames)")
        return true
    }
    if let error = status["error"] as? String {
        host.say("error: \(error)")
    } else if let info = status["info"] as? String {
        host.say("info: \(info)")
        if info.hasPrefix("Camera resolution: ") { host.say("ready") }  // sampling from here on
    }
    return false
}

/// Runs the detector once; returns its exit status and whether the watchdog stopped it.
func runOnce(_ command: [String], scoresWanted: Int?, host: inout Host) throws -> (status: Int32, stuck: Bool) {
    // A private directory per run: no other detector or user shares the stop file, and a stop file
    // left behind by one run cannot stop the next.
    let directory = try makePrivateDirectory()
    defer { try? FileManager.default.removeItem(atPath: directory) }
    let stopFile = (directory as NSString).appendingPathComponent("presence_detector.stop")
    let detector = try Detector(command, tmpdir: directory)
    defer {
        close(detector.statusLines)
        close(detector.diagnostics)
    }
    host.say("started detector, pid \(detector.pid)")

    var readers = [LineReader(detector.statusLines), LineReader(detector.diagnostics)]
    var scores = 0
    var lastLine = now()  // the watchdog counts from the start, then from each line
    var outputEnded: TimeInterval?
    var stuck = false
    var stopAsked: TimeInterval?
    var terminateSent: TimeInterval?
    var killed = false
    var waitStatus: Int32?
    var endedAt: TimeInterval?
    while true {
        let ready = readable(readers, within: 0.1)
        if ready[0] {
            for line in readers[0].take() {
                lastLine = now()
                if report(line, host: &host) { scores += 1 }
            }
            if readers[0].ended && outputEnded == nil { outputEnded = now() }
        }
        if ready[1] {
            // Read all the time: the detector's diagnostics belong in our log.
            for line in readers[1].take() { _ = writeAll(2, "detector: \(line)\n") }
        }
        if waitStatus == nil, let status = detector.ended() {
            waitStatus = status
            endedAt = now()
        }
        if let ended = endedAt {
            // Its output to the end, and its last diagnostics, which say why it ended.
            if (readers[0].ended && readers[1].ended) || now() - ended > 1 { break }
            continue
        }

        host.lookForSignals()
        let time = now()
        if stopAsked == nil && outputEnded == nil && time - lastLine > Deadline.watchdog {
            host.say("watchdog: no line for \(String(format: "%g", Deadline.watchdog)) s, the detector is stuck")
            stuck = true
        }
        // The stop sequence: the stop file; then SIGCONT and SIGTERM; then SIGKILL. The signals go
        // to the detector's process group: SIGCONT resumes it all if someone stopped the group
        // (SIGSTOP, a terminal's Ctrl-Z). A detector whose output has ended exits at once; one that
        // does not is stopped too.
        let hung = outputEnded.map { time - $0 > 1 } ?? false
        let wanted = host.stopAsked || scores == scoresWanted || hung || stuck
        if stopAsked == nil && wanted {
            let fd = open(stopFile, O_WRONLY | O_CREAT, 0o600)  // its presence is the request
            if fd >= 0 { close(fd) }
            stopAsked = time
            host.say("stopping: stop file created")
        } else if let asked = stopAsked, terminateSent == nil, time - asked > Deadline.stopFileGrace {
            host.say("stopping: no exit \(String(format: "%g", Deadline.stopFileGrace)) s after the stop file, "
                + "sending SIGCONT and SIGTERM")
            detector.signal(SIGCONT)
            detector.signal(SIGTERM)
            terminateSent = time
        } else if let sent = terminateSent, !killed, time - sent > Deadline.terminateGrace {
            host.say("stopping: no exit \(String(format: "%g", Deadline.terminateGrace)) s after SIGTERM, "
                + "sending SIGKILL")
            detector.signal(SIGKILL)
            killed = true
        }
    }
    if killed { unlink(stopFile) }  // no clean-up after SIGKILL: the stop file is ours to remove
    return (exitStatus(fromWaitStatus: waitStatus ?? 0), stuck)
}

func runHost(_ arguments: [String]) -> Int32 {
    var command = arguments
    var scoresWanted: Int?
    var restarts = 3
    while command.count > 1 && (command[0] == "--scores" || command[0] == "--restarts") {
        guard let number = Int(command[1]) else { break }
        if command[0] == "--scores" { scoresWanted = number } else { restarts = number }
        command.removeFirst(2)
    }
    if command.isEmpty {
        _ = writeAll(2, "usage: host [--scores N] [--restarts N] DETECTOR [ARGUMENT...]\n")
        return 2
    }
    Host.takeSignals()
    var host = Host()

    var backoff = Deadline.firstBackoff
    while true {
        let started = now()
        let result: (status: Int32, stuck: Bool)
        do {
            result = try runOnce(command, scoresWanted: scoresWanted, host: &host)
        } catch {
            host.say("cannot start \(command[0]): \(error.localizedDescription)")
            return 127
        }
        let outcome = meaning(of: result.status, stuck: result.stuck)
        host.say("detector ended: status \(result.status) (\(outcome.text))")
        host.lookForSignals()
        if !outcome.again || host.stopAsked { return result.status }
        if restarts == 0 {
            host.say("not restarting: no restarts left")
            return result.status
        }
        restarts -= 1
        if now() - started > Deadline.goodRun { backoff = Deadline.firstBackoff }
        host.say("restarting in \(String(format: "%g", backoff)) s")
        let until = now() + backoff  // the pause, cut short by a stop request
        while now() < until {
            usleep(100_000)
            host.lookForSignals()
            if host.stopAsked { return result.status }
        }
        backoff = min(backoff * 2, Deadline.longestBackoff)
    }
}

exit(runHost(Array(ProcessInfo.processInfo.arguments.dropFirst())))
