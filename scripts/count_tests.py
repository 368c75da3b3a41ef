#!/usr/bin/env python3
"""Counts the cases of a CTest run: prints "PASSED FAILED".

    count_tests.py CTEST_JUNIT REPORTS_DIR
    count_tests.py --gtest REPORT...

CTEST_JUNIT is the JUnit file of `ctest --output-junit`; REPORTS_DIR holds
the GoogleTest reports (NAME.xml) of its tests. A test with a report counts
its cases, skipped ones as neither; one whose process failed although its
report shows no failing case (a crash after the last case, a leak report at
exit) counts one failure more. A test without a report (a script, or a
GoogleTest executable that died before writing it) counts as one case.
With --gtest, the cases of the GoogleTest reports given.
"""
import sys
import xml.etree.ElementTree as ET
from pathlib import Path


def ctest_outcome(case):
    status = case.get("status", "")
    if case.find("failure") is not None or status == "fail":
        return "failed"
    if case.find("skipped") is not None or status in ("notrun", "disabled"):
        return "skipped"
    return "passed"


def gtest_counts(report):
    passed = failed = 0
    for case in ET.parse(report).getroot().iter("testcase"):
        if case.find("failure") is not None:
            failed += 1
        elif case.get("result") == "skipped" or case.find("skipped") is not None or case.get("status") == "notrun":
            continue
        else:
            passed += 1
    return passed, failed


def main():
    if sys.argv[1] == "--gtest":
        counts = [gtest_counts(Path(report)) for report in sys.argv[2:]]
        print(sum(c[0] for c in counts), sum(c[1] for c in counts))
        return
    junit, reports = Path(sys.argv[1]), Path(sys.argv[2])
    passed = failed = 0
    for case in ET.parse(junit).getroot().iter("testcase"):
        outcome = ctest_outcome(case)
        report = reports / f"{case.get('name')}.xml"
        if report.is_file():
            try:
                cases_passed, cases_failed = gtest_counts(report)
            except ET.ParseError:
                cases_passed, cases_failed = 0, 1
            if outcome == "failed" and cases_failed == 0:
                cases_failed = 1
            passed += cases_passed
            failed += cases_failed
        elif outcome == "passed":
            passed += 1
        elif outcome == "failed":
            failed += 1
    print(passed, failed)


if __name__ == "__main__":
    main()
