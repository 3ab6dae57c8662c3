"""Runs .ci/run in a scratch project whose stages are stand-ins: the fuzz build is a long-running
process group that writes a log, and the test stage passes or fails as each case asks."""

import os
import shutil
import stat
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

CI_RUN = Path(os.environ["CI_RUN"])

# scripts/build: the fuzz build writes its log, leaves a child behind (as ninja leaves compilers)
# and runs until it is stopped, or ends after a moment when FUZZ_BUILD_ENDS is set.
BUILD = """#!/usr/bin/env bash
if [ "$1" = fuzz ]; then
  echo "fuzz build: compiling the decoders"
  sleep 300 &
  echo $! > "$SCRATCH/compiler.pid"
  if [ -n "${FUZZ_BUILD_ENDS:-}" ]; then kill $!; echo "fuzz build: done"; exit 0; fi
  wait
fi
"""
# ctest: ends once the fuzz build beside it has started, so that there is a build to stop.
CTEST = """#!/usr/bin/env bash
for _ in $(seq 200); do [ -s "$SCRATCH/compiler.pid" ] && break; sleep 0.05; done
echo "tests: ${TESTS_PASS:+passed}${TESTS_PASS:-1 failed}"
[ -n "${TESTS_PASS:-}" ]
"""


def executable(path: Path, text: str) -> None:
    path.write_text(text)
    path.chmod(path.stat().st_mode | stat.S_IXUSR)


def alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie has ended; only its parent has not read its status yet.
    state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    return state != "Z"


class CiRun(unittest.TestCase):
    def setUp(self):
        self.scratch = Path(tempfile.mkdtemp(prefix="ci-run-test-"))
        self.addCleanup(shutil.rmtree, self.scratch, True)
        (self.scratch / ".ci").mkdir()
        shutil.copy(CI_RUN, self.scratch / ".ci" / "run")
        scripts = self.scratch / "scripts"
        scripts.mkdir()
        executable(scripts / "setup", "#!/bin/sh\n")
        executable(scripts / "fuzz-smoke", "#!/bin/sh\necho 'fuzz run: no finding'\n")
        executable(scripts / "build", BUILD)
        bin_dir = self.scratch / "bin"
        bin_dir.mkdir()
        executable(bin_dir / "ctest", CTEST)
        self.env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}", SCRATCH=str(self.scratch))

    def run_ci(self, **env):
        return subprocess.run(["bash", ".ci/run"], cwd=self.scratch, env=dict(self.env, **env),
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=40)

    def test_failing_stage_stops_the_fuzz_build_and_prints_its_log(self):
        result = self.run_ci()
        self.assertNotEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("tests: 1 failed", result.stdout)
        self.assertIn("fuzz build: compiling the decoders", result.stdout)
        self.assertIn("the fuzz build was stopped", result.stdout)
        compiler = int((self.scratch / "compiler.pid").read_text())
        deadline = time.monotonic() + 5
        while alive(compiler) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse(alive(compiler), "the fuzz build's compiler outlived CI")

    def test_passing_run_prints_the_fuzz_build_log(self):
        result = self.run_ci(TESTS_PASS="1", FUZZ_BUILD_ENDS="1")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("fuzz build: done", result.stdout)
        self.assertIn("fuzz run: no finding", result.stdout)
        self.assertNotIn("was stopped", result.stdout)


if __name__ == "__main__":
    unittest.main()
