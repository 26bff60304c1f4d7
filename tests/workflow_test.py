"""The CI workflow parses, pins what it uses, and runs the commands the README gives.

    python3 workflow_test.py SOURCE_DIR    (exit status 77: PyYAML is missing)
"""
import os
import re
import sys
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


def readme_commands(heading):
    """The commands of the first sh block after a heading, comments dropped."""
    text = read("README.md")
    at = text.index("\n" + heading + "\n")
    block = re.search(r"```sh\n(.*?)```", text[at:], re.S)
    commands = [line.split("#")[0].strip() for line in block.group(1).splitlines()]
    return [command for command in commands if command]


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

    def test_the_linux_job_runs_the_readmes_test_command_on_debian(self):
        self.assertIn("make test", readme_commands("## Two commands"))
        self.assertEqual(self.jobs["linux"]["container"], "debian:12")
        self.assertIn("make test", self.runs("linux"))

    def test_the_macos_job_runs_the_readmes_macos_commands_in_order_on_apple_silicon(self):
        self.assertEqual(self.jobs["macos"]["runs-on"], "macos-15")
        commands = readme_commands("### Building on macOS")
        self.assertEqual(commands[:2], ["make test", "make bundle"])
        runs = self.runs("macos")
        self.assertEqual([run for run in runs if run in commands], commands)

    def test_both_jobs_install_their_tools_and_keep_the_slim_opencv(self):
        for job in ("linux", "macos"):
            self.assertIn("bash scripts/install-deps.sh", self.runs(job), job)
            caches = [step for step in self.jobs[job]["steps"] if step.get("uses", "").startswith("actions/cache@")]
            self.assertEqual([step["with"]["path"] for step in caches], [".deps"], job)

    def test_steps_always_run_and_actions_are_pinned_to_a_commit(self):
        for job in self.jobs.values():
            self.assertNotIn("if", job)
            for step in job["steps"]:
                self.assertNotIn("if", step)
                self.assertNotIn("continue-on-error", step)
                if "uses" in step:
                    self.assertRegex(step["uses"], r"^[\w.-]+/[\w.-]+@[0-9a-f]{40}$")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
