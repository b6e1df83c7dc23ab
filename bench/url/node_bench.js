// Parses the same URL mix with Node's built-in URL for about two seconds and prints
// URLs per second.
"use strict";
const fs = require("fs");

const inputs = fs
  .readFileSync(process.argv[2], "utf8")
  .split("\n")
  .filter((line) => line !== "")
  .map((line) => line.split("\t"));

function parseAll() {
  let total = 0;
  for (const [input, base] of inputs) {
    total += (base === undefined ? new URL(input) : new URL(input, base)).href.length;
  }
  return total;
}

for (let i = 0; i < 2000; ++i) parseAll();
let rounds = 0;
let sink = 0;
const start = process.hrtime.bigint();
let elapsed = 0n;
while (elapsed < 2_000_000_000n) {
  for (let i = 0; i < 100; ++i) sink += parseAll();
  rounds += 100;
  elapsed = process.hrtime.bigint() - start;
}
const perSecond = (rounds * inputs.length) / (Number(elapsed) / 1e9);
console.log(JSON.stringify({ urls_per_second: perSecond, sink }));
