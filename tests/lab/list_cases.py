"""Prints the test methods of end-to-end groups, for ctest's registration:

    python3 list_cases.py MODULE GROUP...

One line per group: the group's name, then its test methods in unittest's order (those it
inherits included, those set to None left out), separated by spaces. tests/CMakeLists.txt
registers a group of several methods as one ctest per method, so that they run side by side.
"""

import importlib
import os
import sys
import unittest


def main(argv):
    if len(argv) < 2:
        sys.stderr.write("usage: list_cases.py MODULE GROUP...\n")
        return 2
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    module = importlib.import_module(argv[0])
    loader = unittest.TestLoader()
    for group in argv[1:]:
        cls = getattr(module, group, None)
        if not (isinstance(cls, type) and issubclass(cls, unittest.TestCase)):
            sys.stderr.write("%s has no test group %s\n" % (argv[0], group))
            return 1
        names = loader.getTestCaseNames(cls)
        if not names:
            sys.stderr.write("%s.%s has no tests\n" % (argv[0], group))
            return 1
        print(" ".join([group] + list(names)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
