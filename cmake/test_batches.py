#!/usr/bin/python3
"""Lists a GoogleTest program's cases and writes the CTest file that runs them in
batches: consecutive cases of one test suite, at most --batch of them, share a
process (one start, one sanitizer set-up and leak scan for several cases). A batch
is named <prefix><suite> when it holds the whole suite, else <prefix><suite>#<n>;
a batch of one case keeps the case's own name. TIMEOUT and COST are per case: a
batch's are its cases' sum. --case gives one case a property of its own (a larger
CPU share for a case that keeps time, say); the batch that holds it takes it.

  test_batches.py --program P --out F --prefix asan. --batch 8 \
      --case Suite.Case RESOURCE_GROUPS cpu:150 -- TIMEOUT 120 ...
"""
import argparse
import subprocess
import sys

PER_CASE = ("TIMEOUT", "COST")


def list_cases(program, workdir):
    """[(suite, [case, ...]), ...] in the program's order."""
    out = subprocess.run([program, "--gtest_list_tests"], cwd=workdir, capture_output=True, text=True,
                         timeout=60)
    if out.returncode != 0:
        sys.exit("%s --gtest_list_tests failed (%d):\n%s%s" % (program, out.returncode, out.stdout, out.stderr))
    suites = []
    for line in out.stdout.splitlines():
        text = line.split("#", 1)[0].rstrip()
        if not text or line.startswith("Running main()"):
            continue
        if not line.startswith(" "):
            suites.append((text.rstrip("."), []))
        elif suites:
            suites[-1][1].append(text.strip())
    return [(suite, cases) for suite, cases in suites if cases]


def batches(suites, size):
    """[(name, [full case name, ...]), ...]."""
    result = []
    for suite, cases in suites:
        chunks = [cases[i:i + size] for i in range(0, len(cases), size)]
        for number, chunk in enumerate(chunks, 1):
            if len(chunk) == 1:
                name = "%s.%s" % (suite, chunk[0])
            elif len(chunks) == 1:
                name = suite
            else:
                name = "%s#%d" % (suite, number)
            result.append((name, ["%s.%s" % (suite, case) for case in chunk]))
    return result


def quoted(text):
    level = 1
    while "]%s]" % ("=" * level) in text:
        level += 1
    return "[%s[%s]%s]" % ("=" * level, text, "=" * level)


def ctest_file(program, workdir, prefix, size, properties, case_properties=()):
    """case_properties: [(full case name, key, value), ...], each in place of the
    program's value of key for the batch holding the case."""
    listed = batches(list_cases(program, workdir), size)
    every_case = {case for _, cases in listed for case in cases}
    unknown = sorted({case for case, _, _ in case_properties} - every_case)
    if unknown:
        sys.exit("%s has no case %s" % (program, ", ".join(unknown)))
    lines = []
    for name, cases in listed:
        test = quoted(prefix + name)
        lines.append("add_test(%s %s %s)" % (test, quoted(program), quoted("--gtest_filter=" + ":".join(cases))))
        props = ["WORKING_DIRECTORY", quoted(workdir)]
        own = {key: value for case, key, value in case_properties if case in cases}
        for key, value in properties:
            if key in own:
                value = own.pop(key)
            elif key in PER_CASE:
                value = str(int(float(value) * len(cases)))
            props += [key, quoted(value)]
        for key, value in own.items():
            props += [key, quoted(value)]
        lines.append("set_tests_properties(%s PROPERTIES %s)" % (test, " ".join(props)))
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program", required=True)
    parser.add_argument("--workdir", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--prefix", default="")
    parser.add_argument("--batch", type=int, default=1)
    parser.add_argument("--case", nargs=3, action="append", default=[], metavar=("CASE", "KEY", "VALUE"),
                        help="a property of one case (Suite.Case), in place of the program's")
    parser.add_argument("properties", nargs="*", help="CTest properties of every batch: KEY VALUE ...")
    args = parser.parse_args()
    if len(args.properties) % 2 or args.batch < 1:
        parser.error("properties come in KEY VALUE pairs; --batch is at least 1")
    pairs = list(zip(args.properties[0::2], args.properties[1::2]))
    text = ctest_file(args.program, args.workdir, args.prefix, args.batch, pairs, args.case)
    with open(args.out, "w", encoding="utf-8") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
