"""What the end-to-end scripts print, shared by the Python ones (report.sh is the shell's).

A check is one line, "ok    <what>" or "FAIL  <what>", so a log reads as a list of verdicts;
the script's own notes and its fatal faults go behind its prefix, so a log of several
scripts says whose each line is. The run fails when a check failed, or when none ran at all
(a run that stopped before judging anything has shown nothing).
"""
import sys


class Report:
    def __init__(self, prefix):
        self.prefix = prefix
        self.passed = 0
        self.failures = []

    def say(self, text):
        print("%s: %s" % (self.prefix, text), flush=True)

    def check(self, ok, what):
        print(("ok    " if ok else "FAIL  ") + what, flush=True)
        if ok:
            self.passed += 1
        else:
            self.failures.append(what)
        return ok

    def fail(self, why, status=1):
        """A fault that leaves nothing to judge (a tool missing, a setup that did not come up):
        said on stderr, and the script ends with status."""
        print("%s: %s" % (self.prefix, why), file=sys.stderr, flush=True)
        sys.exit(status)

    def summary(self):
        return "%d passed, %d failed" % (self.passed, len(self.failures))

    def ok(self):
        return self.passed > 0 and not self.failures

    def finish(self):
        """Says the count and ends the script: 0 when every check passed and there was one."""
        self.say(self.summary())
        sys.exit(0 if self.ok() else 1)
