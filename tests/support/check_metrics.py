#!/usr/bin/env python3
"""Parses a Prometheus text exposition with the official Python client's parser, checks what
that parser lets pass (types declared before samples, no repeated series, sound histograms)
and prints the samples as JSON: {"types": {family: type}, "samples": [[name, labels, value]]}.
Exits with status 1 and a message on standard error when the exposition is not valid."""
import json
import math
import sys

from prometheus_client.parser import text_string_to_metric_families


def fail(message):
    sys.stderr.write(message + "\n")
    sys.exit(1)


def main():
    text = open(sys.argv[1], encoding="utf-8").read()
    if not text.endswith("\n"):
        fail("the exposition does not end with a line feed")
    declared = {}
    for line in text.splitlines():
        if line.startswith("# TYPE "):
            _, _, name, kind = line.split(" ", 3)
            if name in declared:
                fail("family declared twice: " + name)
            declared[name] = kind
        elif line and not line.startswith("#"):
            name = line.split("{", 1)[0].split(" ", 1)[0]
            family = name
            for suffix in ("_bucket", "_sum", "_count"):
                if name.endswith(suffix) and declared.get(name[: -len(suffix)]) == "histogram":
                    family = name[: -len(suffix)]
            if family not in declared:
                fail("sample before its TYPE line: " + line)
    try:
        families = list(text_string_to_metric_families(text))
    except Exception as e:  # the parser's own verdict
        fail("parser rejected the exposition: %r" % (e,))

    samples = []
    seen = set()
    for family in families:
        buckets = {}
        counts = {}
        for s in family.samples:
            key = (s.name, tuple(sorted(s.labels.items())))
            if key in seen:
                fail("series repeated: %r" % (key,))
            seen.add(key)
            if family.type == "counter" and s.value < 0:
                fail("negative counter: %r" % (key,))
            if family.type == "histogram":
                rest = tuple(sorted((k, v) for k, v in s.labels.items() if k != "le"))
                if s.name.endswith("_bucket"):
                    buckets.setdefault(rest, []).append((float(s.labels["le"]), s.value))
                elif s.name.endswith("_count"):
                    counts[rest] = s.value
            samples.append([s.name, s.labels, s.value])
        for rest, series in buckets.items():
            bounds = [b for b, _ in series]
            values = [v for _, v in series]
            if bounds != sorted(bounds) or not math.isinf(bounds[-1]):
                fail("histogram buckets out of order or without +Inf: " + family.name)
            if values != sorted(values):
                fail("histogram buckets not cumulative: " + family.name)
            if counts.get(rest) != values[-1]:
                fail("histogram +Inf bucket differs from its count: " + family.name)
    print(json.dumps({"types": declared, "samples": samples}))


main()
