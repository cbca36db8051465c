#!/usr/bin/env python3
"""Checks every kind of record `veskar render --json` writes against the documented schema.

usage: check_summary_schema.py VESKAR SCHEMA
Exits 77 (skipped) when the jsonschema module is not installed (Debian: python3-jsonschema).
"""
import json
import math
import os
import struct
import subprocess
import sys
import tempfile
import wave

try:
    import jsonschema
except ImportError:
    print("jsonschema is not installed (Debian: python3-jsonschema)")
    sys.exit(77)


def write_wav(path, seconds, channels=2, rate=44100):
    with wave.open(path, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        frames = bytearray()
        for i in range(int(seconds * rate)):
            v = int(12000 * math.sin(2 * math.pi * 440 * i / rate) * (1 + (i // 11025) % 2))
            frames += struct.pack("<" + "h" * channels, *([v] * channels))
        w.writeframes(bytes(frames))


def run(veskar, args):
    done = subprocess.run([veskar, "render"] + args, capture_output=True, text=True)
    return done.returncode, done.stdout


def main():
    veskar, schema_path = sys.argv[1], sys.argv[2]
    with open(schema_path) as f:
        schema = json.load(f)
    jsonschema.Draft7Validator.check_schema(schema)
    validator = jsonschema.Draft7Validator(schema)
    failures = 0

    def check(what, record, status):
        nonlocal failures
        errors = sorted(validator.iter_errors(record), key=lambda e: list(e.path))
        if record.get("status") != status:
            errors.append("status is %r, not %r" % (record.get("status"), status))
        for e in errors:
            failures += 1
            print("%s: %s" % (what, getattr(e, "message", e)))

    with tempfile.TemporaryDirectory() as d:
        mix, kick = os.path.join(d, "mix.wav"), os.path.join(d, "kick.wav")
        write_wav(mix, 4.0)
        write_wav(kick, 1.0, channels=1)
        with open(os.path.join(d, "broken.wav"), "w") as f:
            f.write("not audio")
        chain = ["-p", "Quillet", "-s", "Highpass=30Hz", "-s", "Gain:5=+2dB",
                 "-p", "Morvaine", "-s", "Feed=SIDE", "-s", "Threshold=-30dB", "-s", "Attack Start=-2ms",
                 "-p", "Brenmar", "-s", "Ceiling=-1dB", "--sidechain", kick]

        code, out = run(veskar, [mix, os.path.join(d, "out.wav"), "--json", "-"] + chain)
        record = json.loads(out)
        check("a chain with a side-chain", record, "ok")
        if code != 0 or len(record.get("stages", [])) != 3 or record["sidechain"]["path"] != kick:
            failures += 1
            print("the chain's record does not name its three stages and its side-chain: %s" % out[:400])

        code, out = run(veskar, [os.path.join(d, "silence.wav"), os.path.join(d, "x.wav"), "-p", "Lunder", "--json", "-"])
        check("a missing input", json.loads(out), "error")
        if code != 3 or json.loads(out)["error"]["exit_code"] != 3:
            failures += 1
            print("the missing input's record does not carry exit code 3")

        code, out = run(veskar, [mix, os.path.join(d, "x.wav"), "-p", "Sorvel", "-s", "Threshold=-100dB", "--json", "-"])
        check("a value out of reach", json.loads(out), "error")

        batch = [mix, os.path.join(d, "broken.wav"), "--output-dir", os.path.join(d, "batch"), "-p", "Kestrin", "-j", "2"]
        for status in (["ok", "error"], ["skipped", "error"]):
            code, out = run(veskar, batch + ["--json", "-"])
            lines = out.splitlines()
            if len(lines) != 2:
                failures += 1
                print("a batch of two files wrote %d records" % len(lines))
            for line, want in zip(lines, status):
                check("a batch record", json.loads(line), want)

    if failures:
        print("%d problems" % failures)
        return 1
    print("every record follows the schema")
    return 0


if __name__ == "__main__":
    sys.exit(main())
