#!/usr/bin/env python3
"""Writes URL inputs for the differential test, one JSON object per line.

The inputs come from a fixed seed: typical URLs built from interesting pieces, then
mutated, plus relative inputs against a few bases.
"""
import json
import random
import sys

SCHEMES = ["http", "https", "HTTPS", "ws", "wss", "ftp", "file", "FILE", "sc",
           "velmora-desktop", "mailto", "javascript", "data", "blob", "about", "a+b-c.d"]
SEPARATORS = ["://", ":/", ":", ":\\\\", ":///", ":////", ":/\\", "://\\"]
USERINFO = ["", "", "", "user@", "u:p@", ":@", "@", "a@b@", "%40:x@", "us er:pa ss@", "ü:ß@"]
HOSTS = ["app.velmora.io", "APP.Velmora.IO", "example.com.", "bücher.example",
         "xn--bcher-kva.example", "ＡＢＣ.com", "faß.de", "xn--a.com", "a..b", "..",
         "127.0.0.1", "0x7f.1", "0177.0.0.1", "4294967295", "4294967296", "1.2.3.4.5",
         "0x100000000", "1.2.3.09", "foo.0x", "foo.09", "1.2.3.", "1.2.3.4.", "0..0x300",
         "[::1]", "[1:2:3:4:5:6:7:8]", "[::ffff:1.2.3.4]", "[1::]", "[::1.2.3.4x]",
         "[0:0:0:0:0:0:0:0]", "[1:0::0:1]", "[::127.0.0.1]", "[1:2::3:4:5:6:7]", "[:1]",
         "%41.com", "a%2Eb", "exa mple", "ex%00ample", "", "localhost", "LOCALHOST",
         "a<b", "a^b", "%zz", "%c3%bc.example", "xn--ls8h", "\u0661.com", "a\u00adb.com"]
PORTS = ["", "", "", ":", ":80", ":443", ":0", ":65535", ":65536", ":08", ":a", ":21"]
PATHS = ["", "/", "/en-us/orgs/123/dictation", "/a/b/../c", "/./x", "/%2e/", "/%2E%2e/y",
         "\\a\\b", "/c:/x", "/C|/x", "//x", "/a b", "/ü", "/%zz", "/.../", "/..",
         "/a/./b/.", "/a^b`c{d}", "/C:/../..", "x/y", "/%2e%2E/../z", "op aque  "]
QUERIES = ["", "", "?", "?a=b", "?tab=history", "?a b'c", "?%", "?ü", "?a#b", "?#"]
FRAGMENTS = ["", "", "#", "#top", "#a b", "#`x", "#ü<>"]
MUTATION_CHARS = list("/\\.%:@?#[] \t\n\x00\x1f|^'\"<>`{}0x") + ["é", "ß", "中", "\u200d"]

RELATIVES = ["", "..", "../a", "//h/p", "/p", "?q", "#f", "a/b", "\\\\h\\p", "C:/x",
             "C|", "/C:", "file:x", "http:x", "https:", "x:y", ".", "./..", "%2e%2e/z",
             "///y", "\\x", "?", "#", "sc:", "//", "a?b#c", "ü", "  x  "]
BASES = ["https://app.velmora.io/en-us/orgs/1?x#y", "file:///C:/a/b", "file://host/a/b",
         "sc://h/a/b", "sc:/a/b", "about:blank", "http://[::1]:8080/a/", "sc://h"]


def typical(rng):
    return (rng.choice(SCHEMES) + rng.choice(SEPARATORS) + rng.choice(USERINFO) +
            rng.choice(HOSTS) + rng.choice(PORTS) + rng.choice(PATHS) +
            rng.choice(QUERIES) + rng.choice(FRAGMENTS))


def mutate(rng, text):
    chars = list(text)
    for _ in range(rng.randint(1, 3)):
        kind = rng.randrange(4)
        position = rng.randint(0, len(chars))
        if kind == 0 or not chars:
            chars.insert(position, rng.choice(MUTATION_CHARS))
        elif kind == 1:
            del chars[min(position, len(chars) - 1)]
        elif kind == 2:
            chars.insert(position, chars[min(position, len(chars) - 1)])
        else:
            index = min(position, len(chars) - 1)
            chars[index] = chars[index].swapcase()
    return "".join(chars)


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 6000
    rng = random.Random(20240601)
    cases = []
    for _ in range(count // 2):
        cases.append({"input": typical(rng), "base": None})
    for _ in range(count // 4):
        cases.append({"input": mutate(rng, typical(rng)), "base": None})
    for _ in range(count - len(cases)):
        relative = rng.choice(RELATIVES)
        if rng.random() < 0.5:
            relative = mutate(rng, relative)
        cases.append({"input": relative, "base": rng.choice(BASES)})
    for case in cases:
        sys.stdout.write(json.dumps(case, ensure_ascii=False) + "\n")


if __name__ == "__main__":
    main()
