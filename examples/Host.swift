// A host in Swift, with Foundation alone: starts the detector in a process group of its own,
// with a TMPDIR of its own, prints what the status lines say, keeps a watchdog (no line for
// 10 s: the detector is stuck), asks it to stop after five score lines with the stop sequence
// (the stop file; SIGCONT and SIGTERM to its group 2 s later; SIGKILL 1 s after that), and acts
// on the exit status: a lost camera or a stuck detector is started again after a growing pause,
// a bad model never.
//
//     swiftc -swift-version 6 -O examples/Host.swift -o host      (language mode 5 works as well)
//     ./host build/tools/presence_replay build/demo/faces-then-none.avi   (no camera: the replay)
//     ./host build/src/presence_detector/presence_detector 0
//
// The host's exit status is the detector's last one. Everything runs on the main thread, in one
// loop that polls the status pipe: no closure holds the detector or its pipe, so nothing needs
// to be Sendable under Swift 6's concurrency checking. The detector is started with posix_spawn
// rather than Foundation's Process, which cannot give it a process group of its own.

import Foundation

/// The deadlines of docs/protocol.md ("Timing", "Stopping the detector").
enum Deadline {
    static let stopFileGrace: TimeInterval = 2  // from the stop file to SIGCONT and SIGTERM
    static let terminateGrace: TimeInterval = 1  // from SIGTERM to SIGKILL
    static let watchdog: TimeInterval = 10  // no line for this long: the detector is stuck
}

/// What an exit status of the detector tells its host to do.
enum Outcome {
    case stopped              // 0: stopped on request
    case startUpFailed        // 1: no model file, or the camera did not open (on macOS: camera permission)
    case usage                // 2: the argument is not a camera index
    case badModel             // 65: the model cannot be loaded; running again cannot help
    case lost                 // 74: the camera stopped delivering, or the status channel failed: restart
    case stuck(Int32)         // the watchdog stopped it, whatever the status: restart
    case interrupted(Int32)   // 129, 130, 143: SIGHUP, SIGINT or SIGTERM, after the detector's clean-up
    case failed(Int32)        // 70 and anything else: report it
    case killed(Int32)        // a signal the detector did not handle (SIGKILL, a crash)

    /// From a wait status as waitpid gives it (the W* macros do not reach Swift).
    init(waitStatus: Int32, stuck: Bool) {
        let signal = waitStatus & 0x7f
        let status = signal == 0 ? (waitStatus >> 8) & 0xff : 128 + signal
        if stuck {
            self = .stuck(status)
            return
        }
        if signal != 0 {
            self = .killed(signal)
            return
        }
        switch status {
        case 0: self = .stopped
        case 1: self = .startUpFailed
        case 2: self = .usage
        case 65: self = .badModel
        case 74: self = .lost
        case 129, 130, 143: self = .interrupted(status - 128)
        default: self = .failed(status)
        }
    }

    /// The status this host exits with.
    var status: Int32 {
        switch self {
        case .stopped: return 0
        case .startUpFailed: return 1
        case .usage: return 2
        case .badModel: return 65
        case .lost: return 74
        case .stuck(let status): return status
        case .interrupted(let signal): return 128 + signal
        case .failed(let status): return status
        case .killed(let signal): return 128 + signal
        }
    }
}

/// The lines of the status pipe, as they come; a last line without its newline counts too.
struct LineReader {
    let fd: Int32
    private var pending: [UInt8] = []
    private(set) var ended = false

    init(_ fd: Int32) { self.fd = fd }

    /// Waits at most `timeout` for output, and returns the whole lines it brought.
    mutating func lines(waitingAtMost timeout: TimeInterval) -> [String] {
        if ended {
            usleep(UInt32(timeout * 1_000_000))
            return []
        }
        var poller = pollfd(fd: fd, events: Int16(POLLIN), revents: 0)
        if poll(&poller, 1, Int32(timeout * 1000)) <= 0 { return [] }
        let capacity = 4096
        var buffer = [UInt8](repeating: 0, count: capacity)
        let count = read(fd, &buffer, capacity)
        if count < 0 && errno == EINTR { return [] }
        if count <= 0 {  // the detector has closed its end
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

func complain(_ message: String) {
    FileHandle.standardError.write(Data(("host: " + message + "\n").utf8))
}

func posixError(_ code: Int32, _ path: String) -> NSError {
    NSError(domain: NSPOSIXErrorDomain, code: Int(code), userInfo: [NSFilePathErrorKey: path])
}

/// A steady clock, in seconds.
func now() -> TimeInterval { ProcessInfo.processInfo.systemUptime }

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

/// The detector, started with standard input on /dev/null, standard output on a pipe, standard
/// error this host's own (the detector's diagnostics reach the user; no unread pipe can fill up),
/// and a process group of its own, so that the stop sequence's signals reach its helpers too.
struct Detector {
    let pid: pid_t
    let statusLines: Int32  // the pipe's reading end

    init(_ command: [String], tmpdir: String) throws {
        var ends: [Int32] = [-1, -1]
        guard pipe(&ends) == 0 else { throw posixError(errno, "pipe") }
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
        posix_spawn_file_actions_adddup2(&actions, ends[1], 1)
        posix_spawn_file_actions_addclose(&actions, ends[0])
        posix_spawn_file_actions_addclose(&actions, ends[1])
        posix_spawnattr_init(&attributes)
        defer { posix_spawnattr_destroy(&attributes) }
        posix_spawnattr_setpgroup(&attributes, 0)  // a group of its own, numbered by its pid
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
        close(ends[1])
        guard result == 0 else {
            close(ends[0])
            throw posixError(result, command[0])
        }
        self.pid = pid
        statusLines = ends[0]
    }

    /// To the whole group: the detector and its two helper processes.
    func signal(_ number: Int32) { kill(-pid, number) }

    /// The wait status once it has ended; nil while it runs.
    func ended() -> Int32? {
        var status: Int32 = 0
        return waitpid(pid, &status, WNOHANG) == pid ? status : nil
    }
}

/// Asks the detector to stop: the file's presence is the request; its contents do not matter.
func requestStop(at path: String) {
    let fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0o600)
    if fd >= 0 {
        close(fd)
    } else {
        complain("cannot create the stop file \(path): \(String(cString: strerror(errno)))")
    }
}

/// Prints what a status line says; returns whether it was a score line.
func report(_ line: String) -> Bool {
    guard let object = try? JSONSerialization.jsonObject(with: Data(line.utf8)),
          let status = object as? [String: Any] else {
        complain("not a status line: \(line)")
        return false
    }
    if let score = status["score"] as? Double, let present = status["present"] as? Bool {
        print("face in view: \(present ? "yes" : "no") (\(String(format: "%g", score))% of frames)")
        return true
    }
    if let info = status["info"] as? String {
        print("info: \(info)")
        if info.hasPrefix("Camera resolution: ") { print("ready") }  // sampling from here on
    } else if let error = status["error"] as? String {
        print("error: \(error)")
    }
    // Lines with other keys are ignored: later versions may add some.
    return false
}

/// Runs the detector once, until it exits, and says what its exit status means.
func runDetector(_ command: [String], stopAfterScoreLines wanted: Int) throws -> Outcome {
    let directory = try makePrivateDirectory()
    defer { try? FileManager.default.removeItem(atPath: directory) }
    let stopFile = (directory as NSString).appendingPathComponent("presence_detector.stop")
    let detector = try Detector(command, tmpdir: directory)
    defer { close(detector.statusLines) }
    print("started detector, pid \(detector.pid)")

    var reader = LineReader(detector.statusLines)
    var scores = 0
    var lastLine = now()  // the watchdog counts from the start, then from each line
    var stuck = false
    var stopAsked: TimeInterval?
    var terminateSent: TimeInterval?
    var killed = false
    var waitStatus: Int32?
    var endedAt: TimeInterval?
    // Until it has ended and its output is read (or has stayed open a second after its end).
    while waitStatus == nil || !(reader.ended || now() - endedAt! > 1) {
        for line in reader.lines(waitingAtMost: 0.1) {
            lastLine = now()
            if report(line) { scores += 1 }
        }
        if waitStatus == nil, let status = detector.ended() {
            waitStatus = status
            endedAt = now()
        }
        if waitStatus != nil { continue }
        let time = now()
        if stopAsked == nil && time - lastLine > Deadline.watchdog {
            print("watchdog: no line for \(String(format: "%g", Deadline.watchdog)) s, the detector is stuck")
            stuck = true
        }
        // The stop sequence. SIGCONT first: it resumes a detector that someone stopped (SIGSTOP, a
        // debugger, Ctrl-Z), with its helpers, and does nothing to one that runs.
        if stopAsked == nil && (scores >= wanted || stuck || reader.ended) {
            requestStop(at: stopFile)
            stopAsked = time
            print("stopping: stop file created")
        } else if let asked = stopAsked, terminateSent == nil, time - asked > Deadline.stopFileGrace {
            print("stopping: no exit \(String(format: "%g", Deadline.stopFileGrace)) s after the stop file, sending SIGCONT and SIGTERM")
            detector.signal(SIGCONT)
            detector.signal(SIGTERM)
            terminateSent = time
        } else if let sent = terminateSent, !killed, time - sent > Deadline.terminateGrace {
            print("stopping: no exit \(String(format: "%g", Deadline.terminateGrace)) s after SIGTERM, sending SIGKILL")
            detector.signal(SIGKILL)
            killed = true
        }
    }
    if killed { unlink(stopFile) }  // no clean-up after SIGKILL: the stop file is ours to remove
    return Outcome(waitStatus: waitStatus!, stuck: stuck)
}

/// Starts the detector, and again after a growing pause while it loses its camera or gets stuck.
func runHost(_ command: [String]) -> Int32 {
    guard !command.isEmpty else {
        complain("usage: host DETECTOR [ARGUMENT...]")
        return 2
    }
    let maximumRestarts = 3
    var pause: TimeInterval = 1
    var restarts = 0
    while true {
        let outcome: Outcome
        do {
            outcome = try runDetector(command, stopAfterScoreLines: 5)
        } catch {
            complain("cannot run \(command[0]): \(error)")
            return 127
        }
        var again = false
        switch outcome {
        case .stopped:
            print("stopped on request")
        case .startUpFailed:
            print("did not start: no model, or the camera did not open (on macOS, check the camera permission)")
        case .usage:
            print("the detector was started with a bad argument")
        case .badModel:
            print("the model cannot be loaded: not restarting")
        case .lost:
            print("camera or status channel lost")
            again = true
        case .stuck(let status):
            print("stuck, stopped by the watchdog (status \(status))")
            again = true
        case .interrupted(let signal):
            print("interrupted by signal \(signal)")
        case .failed(let status):
            print("failed with status \(status); the reason is on standard error")
        case .killed(let signal):
            print("killed by signal \(signal)")
        }
        guard again else { return outcome.status }
        guard restarts < maximumRestarts else {
            print("giving up after \(maximumRestarts) restarts")
            return outcome.status
        }
        restarts += 1
        print("restart \(restarts) of \(maximumRestarts) in \(String(format: "%g", pause)) s")
        Thread.sleep(forTimeInterval: pause)
        pause *= 2
    }
}

exit(runHost(Array(ProcessInfo.processInfo.arguments.dropFirst())))
