// A host in Swift, with Foundation alone: starts the detector with a TMPDIR of its own, prints
// what the status lines say, asks the detector to stop after five score lines (the stop file,
// then SIGINT, then SIGKILL if it does not end), and acts on the exit status: a lost camera is
// restarted after a growing pause, a bad model never.
//
//     swiftc -O examples/Host.swift -o host
//     ./host build/src/presence_detector/presence_detector 0
//
// The host's exit status is the detector's last one.

import Foundation

let stopFileGrace: TimeInterval = 2  // from the stop file to SIGINT
let interruptGrace: TimeInterval = 1  // from SIGINT to SIGKILL

/// What an exit status of the detector tells its host to do.
enum Outcome {
    case stopped              // 0: stopped on request
    case startUpFailed        // 1: no model file, or the camera did not open (on macOS: camera permission)
    case usage                // 2: the argument is not a camera index
    case badModel             // 65: the model cannot be loaded; running again cannot help
    case lost                 // 74: the camera stopped delivering, or the status channel failed: restart
    case interrupted(Int32)   // 129, 130, 143: SIGHUP, SIGINT or SIGTERM, after the detector's clean-up
    case failed(Int32)        // 70 and anything else: report it
    case killed(Int32)        // a signal the detector did not handle (SIGKILL, a crash)

    init(_ detector: Process) {
        let status = detector.terminationStatus
        if detector.terminationReason == .uncaughtSignal {
            self = .killed(status)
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
        case .interrupted(let signal): return 128 + signal
        case .failed(let status): return status
        case .killed(let signal): return 128 + signal
        }
    }
}

/// The lines of a pipe, as they come; a last line without its newline counts too.
struct LineReader {
    let handle: FileHandle
    private var pending = Data()

    init(_ handle: FileHandle) { self.handle = handle }

    mutating func next() -> String? {
        while true {
            if let newline = pending.firstIndex(of: UInt8(ascii: "\n")) {
                let line = String(decoding: pending[pending.startIndex..<newline], as: UTF8.self)
                pending.removeSubrange(pending.startIndex...newline)
                return line
            }
            // Whatever the detector has written, as soon as it has; empty once it has closed its end.
            // (read(upToCount:) would wait until that many bytes had come.)
            let chunk = handle.availableData
            if chunk.isEmpty {
                if pending.isEmpty { return nil }
                let last = String(decoding: pending, as: UTF8.self)
                pending.removeAll()
                return last
            }
            pending.append(chunk)
        }
    }
}

func complain(_ message: String) {
    FileHandle.standardError.write(Data(("host: " + message + "\n").utf8))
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
    guard let directory = made else {
        throw NSError(domain: NSPOSIXErrorDomain, code: Int(errno), userInfo: [NSFilePathErrorKey: pattern])
    }
    return directory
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

/// Should the detector not end after the stop file, SIGINT, then SIGKILL.
func escalate(_ detector: Process) {
    DispatchQueue.global().asyncAfter(deadline: .now() + stopFileGrace) {
        guard detector.isRunning else { return }
        complain("the detector did not stop within \(stopFileGrace) s of the stop file: SIGINT")
        detector.interrupt()
        DispatchQueue.global().asyncAfter(deadline: .now() + interruptGrace) {
            guard detector.isRunning else { return }
            complain("the detector did not end within \(interruptGrace) s of SIGINT: SIGKILL")
            kill(detector.processIdentifier, SIGKILL)
        }
    }
}

/// Runs the detector once, until it exits, and says what its exit status means.
func runDetector(_ command: [String], stopAfterScoreLines wanted: Int) throws -> Outcome {
    let directory = try makePrivateDirectory()
    defer { try? FileManager.default.removeItem(atPath: directory) }
    let stopFile = (directory as NSString).appendingPathComponent("presence_detector.stop")

    let detector = Process()
    detector.executableURL = URL(fileURLWithPath: command[0])
    detector.arguments = Array(command.dropFirst())
    var environment = ProcessInfo.processInfo.environment
    environment["TMPDIR"] = directory
    detector.environment = environment
    detector.standardInput = FileHandle.nullDevice  // the detector reads nothing
    let statusLines = Pipe()
    detector.standardOutput = statusLines
    // Standard error stays this host's own: the detector's diagnostics reach the user, and no
    // pipe that nobody reads can fill up.
    try detector.run()

    var reader = LineReader(statusLines.fileHandleForReading)
    var scores = 0
    while let line = reader.next() {
        guard let object = try? JSONSerialization.jsonObject(with: Data(line.utf8)),
              let status = object as? [String: Any] else {
            complain("not a status line: \(line)")
            continue
        }
        if let score = status["score"] as? Double, let present = status["present"] as? Bool {
            scores += 1
            print("face in view: \(present) (\(score)% of frames)")
            if scores == wanted {
                requestStop(at: stopFile)
                escalate(detector)
            }
        } else if let info = status["info"] as? String {
            print("info: \(info)")
        } else if let error = status["error"] as? String {
            print("error: \(error)")
        }
        // Lines with other keys are ignored: later versions may add some.
    }
    detector.waitUntilExit()
    return Outcome(detector)
}

let command = Array(CommandLine.arguments.dropFirst())
if command.isEmpty {
    complain("usage: host DETECTOR [ARGUMENT...]")
    exit(2)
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
        exit(1)
    }
    switch outcome {
    case .stopped:
        print("stopped on request")
    case .startUpFailed:
        print("did not start: no model, or the camera did not open (on macOS, check the camera permission)")
    case .usage:
        print("the detector was started with a bad argument")
    case .badModel:
        print("the model cannot be loaded: not restarting")
    case .lost where restarts < maximumRestarts:
        restarts += 1
        print("camera or status channel lost: restart \(restarts) of \(maximumRestarts) in \(pause) s")
        Thread.sleep(forTimeInterval: pause)
        pause *= 2
        continue
    case .lost:
        print("camera or status channel lost again: giving up")
    case .interrupted(let signal):
        print("interrupted by signal \(signal)")
    case .failed(let status):
        print("failed with status \(status); the reason is on standard error")
    case .killed(let signal):
        print("killed by signal \(signal)")
    }
    exit(outcome.status)
}
