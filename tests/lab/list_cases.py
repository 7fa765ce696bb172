"""Prints the test methods of end-to-end groups, for ctest's registration:

    python3 list_cases.py MODULE GROUP...
    python3 list_cases.py --all

One line per group: the group's name, then its test methods in unittest's order (those it
inherits included, those set to None left out), separated by spaces. tests/CMakeLists.txt
registers a group of several methods as one ctest per method, so that they run side by side.
--all prints every group of every e2e_*.py module beside this file, each line led by its
module's name: one run for the whole configure instead of one per registration (each run
imports the modules afresh, seconds on a small busy machine).
"""

import glob
import importlib
import os
import sys
import unittest


def list_all(here):
    loader = unittest.TestLoader()
    for path in sorted(glob.glob(os.path.join(here, "e2e_*.py"))):
        name = os.path.basename(path)[:-3]
        module = importlib.import_module(name)
        for group, cls in sorted(vars(module).items()):
            if (isinstance(cls, type) and issubclass(cls, unittest.TestCase)
                    and cls.__module__ == name):
                names = loader.getTestCaseNames(cls)
                if names:
                    print(" ".join([name, group] + list(names)))
    return 0


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, here)
    if argv == ["--all"]:
        return list_all(here)
    if len(argv) < 2:
        sys.stderr.write("usage: list_cases.py MODULE GROUP... | --all\n")
        return 2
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
