// Parses each input line with whatwg-url and prints href, origin or failure per line.
"use strict";
const fs = require("fs");
const path = require("path");

const modulePath = process.argv[2];
const { URL } = require(path.resolve(modulePath));

const lines = fs.readFileSync(process.argv[3], "utf8").split("\n").filter((line) => line !== "");
const out = [];
for (const line of lines) {
  const { input, base } = JSON.parse(line);
  try {
    const url = base === null ? new URL(input) : new URL(input, base);
    out.push(JSON.stringify({ href: url.href, origin: url.origin }));
  } catch (e) {
    out.push(JSON.stringify({ failure: true }));
  }
}
fs.writeFileSync(process.argv[4], out.join("\n") + "\n");
