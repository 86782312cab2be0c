"""The build's YAML-to-JSON conversion of the OpenAPI description: plain scalars read by
YAML 1.2's core rules (a hand-written description is full of `no`, `on`, times and dates that
YAML 1.1 would turn into booleans, minutes and dates), and the mistakes of a hand edit
refused instead of silently losing a value."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CONVERT = os.path.join(HERE, "..", "..", "..", "src", "api", "admin", "openapi", "yaml_to_json.py")


def convert(text):
    """Runs the converter as the build does; (document, "") or (None, its error)."""
    with tempfile.TemporaryDirectory() as d:
        src, out = os.path.join(d, "in.yaml"), os.path.join(d, "out.json")
        with open(src, "w", encoding="utf-8") as f:
            f.write(text)
        r = subprocess.run([sys.executable, CONVERT, src, out], capture_output=True, text=True)
        if r.returncode != 0:
            return None, r.stderr
        with open(out, encoding="utf-8") as f:
            return json.load(f), ""


def converted_scalars(scalars):
    """Many scalars in one conversion: key "vN" holds the Nth."""
    got, err = convert("".join("v%d: %s\n" % (i, s) for i, s in enumerate(scalars)))
    if got is None:
        raise AssertionError(err)
    return [got["v%d" % i] for i in range(len(scalars))]


class YamlToJson(unittest.TestCase):
    def test_plain_scalars(self):
        cases = [
            ("no", "no"), ("yes", "yes"), ("on", "on"), ("off", "off"), ("07:30", "07:30"),
            ("2024-03-05", "2024-03-05"), ("2024/03/05T07:30:00", "2024/03/05T07:30:00"), ("012", 12),
            ("0o17", 15), ("0x1F", 31), ("-3", -3), ("1.5", 1.5), ("1e3", 1000.0), ("true", True),
            ("False", False), ("~", None), ("null", None), ("", None), ("3.1.0", "3.1.0"), ("'0'", "0"),
            ("\"ok\\n\"", "ok\n"), ("1_000", "1_000"), ("Ünïcode ✓", "Ünïcode ✓"),
        ]
        got = converted_scalars([scalar for scalar, _ in cases])
        for (scalar, want), value in zip(cases, got):
            with self.subTest(scalar=scalar):
                self.assertEqual(value, want)
                self.assertIs(type(value), type(want))

    def test_keys_and_structure(self):
        got, err = convert("'200':\n  a: [1, x]\n404: {b: &n {c: d}, e: *n}\n")
        self.assertEqual(err, "")
        self.assertEqual(got, {"200": {"a": [1, "x"]}, "404": {"b": {"c": "d"}, "e": {"c": "d"}}})

    def test_refused(self):
        for text, why in [("a: 1\na: 2\n", "given twice"), ("true: x\n", "a key must be"),
                          ("v: .nan\n", "JSON has no"), ("v: .inf\n", "JSON has no"), ("v: [1\n", "")]:
            with self.subTest(text=text):
                got, err = convert(text)
                self.assertIsNone(got)
                self.assertIn(why, err)


if __name__ == "__main__":
    unittest.main(verbosity=2)
