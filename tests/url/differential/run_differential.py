#!/usr/bin/env python3
"""Differential test: our parser against whatwg-url on generated inputs.

Compares href, origin and failure per input. Exits 77 (skipped) when node or the
whatwg-url module is missing, 1 when an input differs outside the documented rules.
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys

SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))

# whatwg-url 14.2.0 predates the standard's current handling of spaces that end an
# opaque path before "?" or "#": it keeps them (the last one as %20), the standard and
# the WPT data now drop them. Such inputs are compared with those spaces removed.
OPAQUE_SPACES = re.compile(r"(?: |%20)+(?=[?#])")


def without_opaque_trailing_spaces(href):
    cut = min([i for i in (href.find("?"), href.find("#")) if i >= 0], default=len(href))
    return OPAQUE_SPACES.sub("", href[:cut + 1], count=1) + href[cut + 1:]


def excluded_by_rule(ours, theirs):
    if ours.get("opaque") and "failure" not in theirs:
        if without_opaque_trailing_spaces(ours["href"]) == without_opaque_trailing_spaces(
                theirs["href"]) and ours["origin"] == theirs["origin"]:
            return "spaces ending an opaque path (standard changed after whatwg-url 14.2.0)"
    return None


def read_lines(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--module", required=True, help="whatwg-url package folder")
    parser.add_argument("--work", required=True)
    parser.add_argument("--count", type=int, default=6000)
    args = parser.parse_args()

    node = shutil.which("node")
    if node is None or not os.path.isfile(os.path.join(args.module, "index.js")):
        print("skipped: node or whatwg-url is not installed (run scripts/install-deps)")
        return SKIP

    os.makedirs(args.work, exist_ok=True)
    inputs = os.path.join(args.work, "inputs.jsonl")
    ours_path = os.path.join(args.work, "ours.jsonl")
    theirs_path = os.path.join(args.work, "theirs.jsonl")
    with open(inputs, "w", encoding="utf-8") as f:
        subprocess.run([sys.executable, os.path.join(HERE, "generate_inputs.py"),
                        str(args.count)], stdout=f, check=True)
    subprocess.run([args.driver, inputs, ours_path], check=True)
    subprocess.run([node, os.path.join(HERE, "reference.js"), args.module, inputs, theirs_path],
                   check=True)

    cases = read_lines(inputs)
    ours_all = read_lines(ours_path)
    theirs_all = read_lines(theirs_path)
    if not (len(cases) == len(ours_all) == len(theirs_all)):
        print("output line counts differ")
        return 1

    excluded = {}
    differences = []
    failures = 0
    for case, ours, theirs in zip(cases, ours_all, theirs_all):
        failures += "failure" in ours
        ours_view = {k: v for k, v in ours.items() if k != "opaque"}
        if ours_view == theirs:
            continue
        rule = excluded_by_rule(ours, theirs)
        if rule:
            excluded[rule] = excluded.get(rule, 0) + 1
            continue
        differences.append((case, ours_view, theirs))

    for case, ours, theirs in differences[:25]:
        print("DIFFERENT input=%s base=%s\n  ours:   %s\n  theirs: %s" % (
            json.dumps(case["input"], ensure_ascii=False), json.dumps(case["base"]),
            json.dumps(ours), json.dumps(theirs)))
    for rule, count in excluded.items():
        print("excluded %d inputs: %s" % (count, rule))
    agree = len(cases) - len(differences) - sum(excluded.values())
    print("%d inputs (%d failures): %d agree, %d excluded, %d differ" % (
        len(cases), failures, agree, sum(excluded.values()), len(differences)))
    return 1 if differences else 0


if __name__ == "__main__":
    sys.exit(main())
