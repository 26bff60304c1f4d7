"""The CI workflow parses, pins what it uses and runs .ci/run, and .ci/run runs on each kind of
machine the parts it can, among them the commands the README and docs/building.md give.

    python3 workflow_test.py SOURCE_DIR    (exit status 77: PyYAML is missing)
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

try:
    import yaml
except ImportError:
    print("workflow_test: PyYAML is missing (Debian: python3-yaml)", file=sys.stderr)
    sys.exit(77)

SOURCE_DIR = sys.argv[1]


def read(path):
    with open(os.path.join(SOURCE_DIR, path), encoding="utf-8") as f:
        return f.read()


def doc_commands(path, heading):
    """The commands of the first sh block after a heading of a page, comments dropped."""
    text = read(path)
    at = text.index("\n" + heading + "\n")
    block = re.search(r"```sh\n(.*?)```", text[at:], re.S)
    commands = [line.split("#")[0].strip() for line in block.group(1).splitlines()]
    return [command for command in commands if command]


# Stand-ins for the commands .ci/run runs or asks about, each logging how it was called.
# FAKE_* variables set what the machine is and can do.
FAKE_TOOLS = {
    "uname": 'case "$1" in -s) echo "$FAKE_SYSTEM" ;; -m) echo "$FAKE_MACHINE" ;; esac',
    "clang++": 'exit "$FAKE_CLANG_STATUS"',
}
LOGGED_TOOLS = ["make", "ctest", "otool", "codesign", "bash"]


def ci_commands(system, machine, apt=False, swiftc=False, libfuzzer=False, static_checks=False, with_settings=False):
    """The commands .ci/run runs on such a machine, in order, none of them for real."""
    work = tempfile.mkdtemp(prefix="ci-run-")
    try:
        bin_dir = os.path.join(work, "bin")
        os.mkdir(bin_dir)
        log = os.path.join(work, "log")
        scripts = dict(FAKE_TOOLS)
        for tool in LOGGED_TOOLS:
            scripts[tool] = 'echo "$(basename "$0") $*" >> "$FAKE_LOG"'
        # ctest also notes the sanitizer settings it was started with.
        scripts["ctest"] += '; echo "  with MallocNanoZone=$MallocNanoZone ASAN_OPTIONS=$ASAN_OPTIONS" >> "$FAKE_LOG"'
        if apt:
            scripts["apt-get"] = "exit 0"
        if swiftc:
            scripts["swiftc"] = "exit 0"
        if static_checks:
            scripts["clang-tidy"] = scripts["cppcheck"] = "exit 0"
        for name, body in scripts.items():
            path = os.path.join(bin_dir, name)
            with open(path, "w") as f:
                f.write("#!/bin/sh\n" + body + "\n")
            os.chmod(path, 0o755)
        # Only what the script itself needs from the real system.
        for tool in ("basename", "dirname", "mktemp", "rm"):
            os.symlink(shutil.which(tool), os.path.join(bin_dir, tool))
        env = {"PATH": bin_dir, "FAKE_SYSTEM": system, "FAKE_MACHINE": machine, "FAKE_LOG": log,
               "FAKE_CLANG_STATUS": "0" if libfuzzer else "1"}
        result = subprocess.run([shutil.which("bash"), os.path.join(SOURCE_DIR, ".ci/run")], env=env,
                                capture_output=True, text=True)
        if result.returncode != 0:
            raise AssertionError(".ci/run failed: " + result.stderr)
        with open(log) as f:
            lines = [line.rstrip("\n") for line in f]
        settings = [line.strip() for line in lines if line.startswith("  with ")]
        commands = [line.strip() for line in lines if not line.startswith("  with ")]
        return (commands, settings) if with_settings else commands
    finally:
        shutil.rmtree(work)


class Workflow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.workflow = yaml.safe_load(read(".github/workflows/ci.yml"))
        cls.jobs = cls.workflow["jobs"]

    def runs(self, job):
        return [step["run"].strip() for step in self.jobs[job]["steps"] if "run" in step]

    def test_runs_on_every_push_and_pull_request(self):
        triggers = self.workflow.get("on", self.workflow.get(True))  # YAML 1.1 reads a bare `on` as true
        self.assertEqual(set(triggers), {"push", "pull_request"})

    def test_each_job_installs_its_tools_keeps_the_slim_opencv_and_runs_the_ci_script(self):
        for job in ("linux", "macos"):
            runs = self.runs(job)
            self.assertEqual(runs[0], "bash scripts/install-deps.sh", job)
            # One definition of CI: nothing is built or tested outside .ci/run.
            self.assertEqual(runs[-1], "bash .ci/run", job)
            self.assertFalse([run for run in runs if re.search(r"\b(make|ctest|cmake)\b", run)], job)

    def cache_steps(self, job):
        steps = self.jobs[job]["steps"]
        restore = [s for s in steps if s.get("uses", "").startswith("actions/cache/restore@")]
        save = [s for s in steps if s.get("uses", "").startswith("actions/cache/save@")]
        self.assertFalse([s for s in steps if s.get("uses", "").startswith("actions/cache@")], job)
        self.assertEqual((len(restore), len(save)), (1, 1), job)
        return steps, restore[0], save[0]

    def test_the_dependencies_are_cached_even_when_the_run_fails(self):
        for job in ("linux", "macos"):
            with self.subTest(job):
                steps, restore, save = self.cache_steps(job)
                ci = next(s for s in steps if s.get("run", "").strip() == "bash .ci/run")
                self.assertLess(steps.index(restore), steps.index(ci))
                self.assertGreater(steps.index(save), steps.index(ci))
                self.assertEqual(restore["with"]["path"], ".deps")
                self.assertEqual(save["with"]["path"], ".deps")
                # Saved after a failure too, under the key the restore step looked for.
                self.assertRegex(save["if"], r"^always\(\)")
                self.assertEqual(save["with"]["key"], "${{ steps.%s.outputs.cache-primary-key }}" % restore["id"])
                self.assertTrue(restore["with"]["key"].startswith(restore["with"]["restore-keys"]))

    def test_the_cache_key_follows_every_recipe_of_what_it_holds(self):
        # A key that misses a recipe keeps restoring the old build: the stamp then rebuilds it
        # on every run, and a hit is never saved over.
        for job in ("linux", "macos"):
            with self.subTest(job):
                _, restore, _ = self.cache_steps(job)
                files = re.search(r"hashFiles\(([^)]*)\)", restore["with"]["key"]).group(1)
                hashed = re.findall(r"'([^']+)'", files)
                for recipe in ("scripts/lib.sh", "scripts/build-opencv.sh", "scripts/build-xnnpack.sh"):
                    self.assertIn(recipe, hashed)

    def test_every_job_has_a_time_limit(self):
        for name, job in self.jobs.items():
            with self.subTest(name):
                self.assertIsInstance(job.get("timeout-minutes"), int)
                self.assertTrue(0 < job["timeout-minutes"] <= 120, job["timeout-minutes"])

    def test_linux_runs_on_debian_and_macos_on_apple_silicon(self):
        self.assertEqual(self.jobs["linux"]["container"], "debian:12")
        self.assertEqual(self.jobs["macos"]["runs-on"], "macos-15")

    def test_the_macos_cache_follows_xcode_and_homebrew_does_not_update_itself(self):
        macos = self.jobs["macos"]
        self.assertEqual(str(macos["env"]["HOMEBREW_NO_AUTO_UPDATE"]), "1")
        steps = macos["steps"]
        versions = next(step for step in steps if step.get("id") == "toolchain")
        self.assertIn("xcodebuild -version", versions["run"])
        self.assertIn("xcrun --show-sdk-build-version", versions["run"])
        _, cache, _ = self.cache_steps("macos")
        self.assertLess(steps.index(versions), steps.index(cache))
        self.assertIn("${{ steps.toolchain.outputs.xcode }}", cache["with"]["key"])

    def test_steps_always_run_and_actions_are_pinned_to_a_commit(self):
        for job in self.jobs.values():
            self.assertNotIn("if", job)
            for step in job["steps"]:
                # Only the cache's save step has a condition, and it runs after a failure too.
                if not step.get("uses", "").startswith("actions/cache/save@"):
                    self.assertNotIn("if", step)
                self.assertNotIn("continue-on-error", step)
                if "uses" in step:
                    self.assertRegex(step["uses"], r"^[\w.-]+/[\w.-]+(/[\w.-]+)*@[0-9a-f]{40}$")


def make_recipe(target, system):
    """The commands `make TARGET` would run on SYSTEM (uname -s), none of them run."""
    result = subprocess.run(["make", "-n", "-s", "-C", SOURCE_DIR, target, "PD_SYSTEM=" + system, "JOBS=2"],
                            capture_output=True, text=True, check=True)
    return result.stdout.splitlines()


class SanitizerEnvironment(unittest.TestCase):
    """On macOS the sanitizer-built test programs and the fuzzer need MallocNanoZone=0 (no malloc
    message on standard error before main) and detect_container_overflow=0 (OpenCV and GoogleTest
    are not instrumented); Linux needs neither."""

    MACOS = 'MallocNanoZone=0 ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_container_overflow=0"'

    def test_macos_runs_the_tests_and_the_fuzzer_with_it_and_linux_without(self):
        for target, runs in (("test", ("cmake --build", "ctest")), ("fuzz", ("bash scripts/fuzz.sh",))):
            for system in ("Darwin", "Linux"):
                with self.subTest(target=target, system=system):
                    lines = make_recipe(target, system)
                    for command in runs:
                        line = next(line for line in lines if command in line)
                        self.assertEqual(self.MACOS in line, system == "Darwin", line)


SAME_BITS = ("ctest --test-dir build-test --output-on-failure --no-tests=error"
             " -R ^(SameBits|Preprocessing)\\.|^detect_faces_recorded_output$")
STATIC_CHECKS = "bash scripts/static-checks.sh build-test"


class CiScript(unittest.TestCase):
    """.ci/run, run on stand-ins for the machines CI has."""

    def test_each_machine_runs_the_parts_it_can(self):
        machines = [
            ("Debian on x86-64", dict(system="Linux", machine="x86_64", apt=True, libfuzzer=True,
                                      static_checks=True), [
                "make test PD_WERROR=ON", STATIC_CHECKS, SAME_BITS, "make check-system-opencv",
                "make arm64-check PD_WERROR=ON", "make camera-check PD_WERROR=ON", "make macos-compile-check",
                "make bundle PD_WERROR=ON", "make fuzz FUZZ_SECONDS=30 PD_WERROR=ON"]),
            ("Debian on arm64, clang without libFuzzer", dict(system="Linux", machine="aarch64", apt=True,
                                                              static_checks=True), [
                "make test PD_WERROR=ON", STATIC_CHECKS, SAME_BITS, "make check-system-opencv",
                "make bundle PD_WERROR=ON"]),
            ("a Mac on Apple silicon, Xcode's clang without libFuzzer", dict(system="Darwin", machine="arm64",
                                                                            swiftc=True), [
                "make test PD_WERROR=ON", SAME_BITS, "make bundle PD_WERROR=ON",
                "otool -L dist/PresenceDetector.app/Contents/MacOS/presence_detector",
                "codesign --verify --strict --verbose=2 dist/PresenceDetector.app", "make swift-host"]),
            ("a Mac with Homebrew's clang, libFuzzer included", dict(system="Darwin", machine="arm64", swiftc=True,
                                                                     libfuzzer=True), [
                "make test PD_WERROR=ON", SAME_BITS, "make bundle PD_WERROR=ON",
                "otool -L dist/PresenceDetector.app/Contents/MacOS/presence_detector",
                "codesign --verify --strict --verbose=2 dist/PresenceDetector.app", "make swift-host",
                "make fuzz FUZZ_SECONDS=30 PD_WERROR=ON"]),
        ]
        for name, machine, expected in machines:
            with self.subTest(name):
                self.assertEqual(ci_commands(**machine), expected)

    def test_the_documented_commands_run_in_order_on_their_systems(self):
        self.assertIn("make test", doc_commands("README.md", "## Two commands"))
        linux = ci_commands("Linux", "x86_64", apt=True)
        self.assertTrue(linux[0].startswith("make test"), linux)
        commands = doc_commands("docs/building.md", "### Building on macOS")
        self.assertEqual(commands[:2], ["make test", "make bundle"])
        macos = ci_commands("Darwin", "arm64", swiftc=True)
        ran = [next(i for i, line in enumerate(macos) if line == command or line.startswith(command + " "))
               for command in commands]
        self.assertEqual(ran, sorted(ran), macos)

    def test_ctest_runs_with_the_sanitizer_settings_of_macos_there_only(self):
        _, macos = ci_commands("Darwin", "arm64", swiftc=True, with_settings=True)
        self.assertEqual(macos, ["with MallocNanoZone=0 ASAN_OPTIONS=detect_container_overflow=0"])
        _, linux = ci_commands("Linux", "x86_64", apt=True, with_settings=True)
        self.assertEqual(linux, ["with MallocNanoZone= ASAN_OPTIONS="])

    def test_the_swift_host_is_the_example_compiled_and_run_against_the_replay(self):
        self.assertIn("Foundation", read("examples/Host.swift"))
        makefile = read("Makefile")
        target = re.search(r"^swift-host:.*\n\t(.*)$", makefile, re.M)
        self.assertIsNotNone(target)
        self.assertIn("scripts/check-swift-host.sh", target.group(1))
        script = read("scripts/check-swift-host.sh")
        # Swift 6 language mode, where a non-Sendable capture is an error; mode 5 type-checked too.
        self.assertIn('swiftc -swift-version 6 -O "$root/examples/Host.swift"', script)
        self.assertIn('swiftc -swift-version 5 -typecheck "$root/examples/Host.swift"', script)
        self.assertIn("presence_replay", script)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
