"""The installed bundle as macOS reads it: Info.plist, the manifest beside the model, the
signing entitlements, and the check that its program links only the system's libraries.

    python3 bundle_test.py BUILD_DIR SOURCE_DIR
"""
import hashlib
import importlib.util
import json
import os
import platform
import plistlib
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD_DIR, SOURCE_DIR = sys.argv[1], sys.argv[2]
CHECKER = os.path.join(SOURCE_DIR, "scripts", "check-dependencies.py")


def load_checker():
    location = importlib.util.spec_from_file_location("check_dependencies", CHECKER)
    module = importlib.util.module_from_spec(location)
    location.loader.exec_module(module)
    return module


checker = load_checker()


class InstalledBundle(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="presence-bundle-")
        subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", cls.work], check=True, stdout=subprocess.DEVNULL)
        cls.contents = os.path.join(cls.work, "PresenceDetector.app", "Contents")
        with open(os.path.join(cls.contents, "Info.plist"), "rb") as f:
            cls.info = plistlib.load(f)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def test_info_plist_names_the_program_and_what_macos_requires(self):
        executable = os.path.join(self.contents, "MacOS", self.info["CFBundleExecutable"])
        self.assertTrue(os.access(executable, os.X_OK), executable)
        self.assertEqual(self.info["CFBundlePackageType"], "APPL")
        self.assertRegex(self.info["CFBundleIdentifier"], r"^[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)+$")
        self.assertRegex(self.info["CFBundleVersion"], r"^\d+(\.\d+){0,2}$")
        # Apple silicon runs macOS 11 or later.
        minimum = [int(part) for part in self.info["LSMinimumSystemVersion"].split(".")]
        self.assertGreaterEqual(minimum, [11])
        self.assertGreater(len(self.info["NSCameraUsageDescription"].strip()), 10)
        # A background helper: no Dock icon, no menu bar, should anything open it as an app.
        self.assertIs(self.info["LSUIElement"], True)

    @unittest.skipIf(platform.system() == "Darwin",
                     "the test build links the sanitizer runtime by @rpath; make bundle checks the release build")
    def test_the_program_links_only_system_libraries(self):
        program = os.path.join(self.contents, "MacOS", "presence_detector")
        result = subprocess.run([sys.executable, CHECKER, program], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)

    @unittest.skipUnless(platform.system() == "Linux", "ldd and LD_LIBRARY_PATH")
    def test_a_library_from_elsewhere_fails_the_check(self):
        program = os.path.join(self.contents, "MacOS", "presence_detector")
        listing = subprocess.run(["ldd", program], capture_output=True, text=True).stdout
        if "statically linked" in listing:
            self.skipTest("the program is linked -static-pie: no library can come from elsewhere")
        found = re.search(r"libstdc\+\+\.so\.6 => (\S+)", listing)
        self.assertIsNotNone(found, listing)
        elsewhere = os.path.join(self.work, "elsewhere")
        os.mkdir(elsewhere)
        shutil.copy(found.group(1), elsewhere)
        env = dict(os.environ, LD_LIBRARY_PATH=elsewhere)
        result = subprocess.run([sys.executable, CHECKER, program], capture_output=True, text=True, env=env)
        self.assertEqual(result.returncode, 1)
        self.assertIn(os.path.join(elsewhere, "libstdc++.so.6"), result.stderr)


class Manifest(unittest.TestCase):
    """The manifest beside the model: each value as the build's one source for it has it."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="presence-manifest-")
        subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", cls.work], check=True, stdout=subprocess.DEVNULL)
        cls.models = os.path.join(cls.work, "PresenceDetector.app", "Contents", "Resources", "mediapipe", "models")
        with open(os.path.join(cls.models, "manifest.json"), "rb") as f:
            cls.manifest = json.load(f)
        with open(os.path.join(cls.work, "PresenceDetector.app", "Contents", "Info.plist"), "rb") as f:
            cls.info = plistlib.load(f)
        cls.cache = {}
        with open(os.path.join(BUILD_DIR, "CMakeCache.txt")) as f:
            for line in f:
                name, _, value = line.rstrip("\n").partition("=")
                cls.cache[name.split(":")[0]] = value

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def source(self, *parts):
        with open(os.path.join(SOURCE_DIR, *parts)) as f:
            return f.read()

    def test_the_versions_are_the_bundles_and_the_programs(self):
        self.assertEqual(self.manifest["version"], self.info["CFBundleShortVersionString"])
        self.assertRegex(self.manifest["version"], r"^\d+\.\d+\.\d+$")
        protocol = self.manifest["host_protocol"]
        self.assertIsInstance(protocol, int)
        self.assertIn(f"This page is **host protocol {protocol}**", self.source("docs", "protocol.md"))
        program = os.path.join(self.work, "PresenceDetector.app", "Contents", "MacOS", "presence_detector")
        answer = subprocess.run([program, "--help"], capture_output=True, text=True,
                                env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
        self.assertEqual(answer.returncode, 2)
        self.assertEqual(answer.stderr, f"usage: presence_detector [camera_index] (version {self.manifest['version']}, "
                                        f"host protocol {protocol})\n")

    def test_the_model_is_the_one_installed_beside_it_and_pinned(self):
        with open(os.path.join(self.models, self.manifest["model"]["file"]), "rb") as f:
            self.assertEqual(self.manifest["model"]["sha256"], hashlib.sha256(f.read()).hexdigest())
        self.assertIn(f'expected_sha256="{self.manifest["model"]["sha256"]}"', self.source("scripts", "fetch-model.sh"))

    def test_opencv_and_xnnpack_are_the_pinned_ones_the_build_used(self):
        opencv = self.manifest["opencv"]
        opencv_dir = self.cache.get("OpenCV_DIR", "")
        with open(os.path.join(opencv_dir, "OpenCVConfig-version.cmake")) as f:
            self.assertIn(f"set(OpenCV_VERSION {opencv['version']})", f.read())
        if self.cache.get("PD_SYSTEM_OPENCV") != "ON":
            self.assertIn(f"source_file={opencv['source']}", self.source("scripts", "build-opencv.sh"))
            self.assertIn(f"source_sha256={opencv['sha256']}", self.source("scripts", "build-opencv.sh"))
        xnnpack, kind = self.manifest["xnnpack"], self.cache.get("PD_XNNPACK")
        if kind == "debian":
            pin = f'"xnnpack xnnpack={xnnpack["version"]} {xnnpack["source"].removeprefix("Debian ")} {xnnpack["sha256"]}"'
            self.assertIn(pin, self.source("scripts", "build-xnnpack.sh"))
        elif kind == "fetch":
            repository = xnnpack["source"].removeprefix("GitHub ")
            pin = f'"xnnpack {repository} {repository.split("/")[1]}-{xnnpack["commit"]}.tar.gz {xnnpack["sha256"]}"'
            self.assertIn(pin, self.source("scripts", "build-xnnpack.sh"))
        else:
            self.assertIn("not pinned", xnnpack["version"])


class Entitlements(unittest.TestCase):
    def load(self, name):
        with open(os.path.join(SOURCE_DIR, "packaging", name), "rb") as f:
            return plistlib.load(f)

    def test_the_helper_may_use_the_camera_under_the_hardened_runtime(self):
        self.assertEqual(self.load("presence_detector.entitlements"), {"com.apple.security.device.camera": True})

    def test_a_sandboxed_hosts_helper_inherits_its_sandbox_and_asks_for_nothing_else(self):
        self.assertEqual(self.load("sandboxed-helper.entitlements"),
                         {"com.apple.security.app-sandbox": True, "com.apple.security.inherit": True})


class ToolOutputs(unittest.TestCase):
    """What the check makes of otool and ldd listings, including macOS ones that cannot be produced here."""

    def test_otool(self):
        listing = """/tmp/PresenceDetector.app/Contents/MacOS/presence_detector:
\t/System/Library/Frameworks/AVFoundation.framework/Versions/A/AVFoundation (compatibility version 1.0.0, current version 2.0.0)
\t/usr/lib/libc++.1.dylib (compatibility version 1.0.0, current version 1700.255.5)
\t/usr/lib/libz.1.dylib (compatibility version 1.0.0, current version 1.2.12)
\t/opt/homebrew/opt/libpng/lib/libpng16.16.dylib (compatibility version 57.0.0, current version 57.0.0)
\t@rpath/libclang_rt.asan_osx_dynamic.dylib (compatibility version 0.0.0, current version 0.0.0)
\t/usr/local/lib/libjpeg.8.dylib (compatibility version 8.0.0, current version 8.3.2)
\t/usr/lib/libSystem.B.dylib (compatibility version 1.0.0, current version 1345.100.2)
"""
        self.assertEqual(checker.foreign_in_otool(listing), [
            "/opt/homebrew/opt/libpng/lib/libpng16.16.dylib",
            "@rpath/libclang_rt.asan_osx_dynamic.dylib",
            "/usr/local/lib/libjpeg.8.dylib",
        ])

    def test_otool_with_an_architecture_heading(self):
        listing = "/tmp/p (architecture arm64):\n\t/usr/lib/libSystem.B.dylib (compatibility version 1.0.0, current version 1.0.0)\n"
        self.assertEqual(checker.foreign_in_otool(listing), [])

    def test_ldd(self):
        listing = """\tlinux-vdso.so.1 (0x00007ffd5b1e6000)
\tlibz.so.1 => /lib/x86_64-linux-gnu/libz.so.1 (0x00007f0e3c000000)
\tlibXNNPACK.so.0 => /usr/lib/x86_64-linux-gnu/libXNNPACK.so.0 (0x00007f0e3b000000)
\tlibfoo.so.1 => not found
\tlibbar.so => /usr/local/lib/libbar.so (0x00007f0e3a000000)
\tlibbaz.so => /home/linuxbrew/.linuxbrew/lib/libbaz.so (0x00007f0e39000000)
\t/lib64/ld-linux-x86-64.so.2 (0x00007f0e3d000000)
"""
        self.assertEqual(checker.foreign_in_ldd(listing), [
            "libfoo.so.1 (not found)", "/usr/local/lib/libbar.so", "/home/linuxbrew/.linuxbrew/lib/libbaz.so"])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
