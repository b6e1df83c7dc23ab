// Compares a few hundred generated version pairs by our comparator and by
// npm's semver. Build metadata is left out: npm ignores it by design.
// Usage: node npm_semver.mjs <driver> <tests/tools/node_modules>
import { spawnSync } from "node:child_process";
import { createRequire } from "node:module";
import path from "node:path";

const [driver, modules] = process.argv.slice(2);
let semver;
try {
    semver = createRequire(path.resolve(modules, "..", "package.json"))("semver");
} catch {
    console.log("npm semver is not installed (scripts/install-deps installs it): skipped");
    process.exit(77);
}

// A fixed seed, so a failure repeats.
let state = 20261216;
function random(n) {
    state = (state * 1103515245 + 12345) % 2147483648;
    return state % n;
}
const pick = (list) => list[random(list.length)];

const cores = ["0", "1", "2", "9", "10", "11", "99"];
const identifiers = ["0", "1", "2", "9", "10", "11", "alpha", "beta", "rc", "a", "A", "Z",
                     "-", "x-y", "1a", "0a", "00a", "alpha-1", "rc10"];

function version() {
    let text = `${pick(cores)}.${pick(cores)}.${pick(cores)}`;
    if (random(3) > 0) {
        const count = 1 + random(3);
        text += "-" + Array.from({ length: count }, () => pick(identifiers)).join(".");
    }
    return text;
}

// Near neighbours differ in one place, where the rules are finest.
function neighbour(text) {
    const [core, pre] = text.split(/-(.*)/s);
    switch (random(4)) {
        case 0: return core;
        case 1: return `${core}-${pre ?? pick(identifiers)}.${pick(identifiers)}`;
        case 2: return pre ? `${core}-${pre.split(".").slice(0, -1).concat(pick(identifiers)).join(".")}` : `${core}-${pick(identifiers)}`;
        default: return text;
    }
}

const pairs = [];
for (let i = 0; i < 600; i++) {
    const a = version();
    pairs.push([a, random(2) ? version() : neighbour(a)]);
}
const run = spawnSync(driver, { input: pairs.map((p) => p.join(" ")).join("\n") + "\n" });
if (run.status !== 0) {
    console.log(`the driver failed: ${run.stderr}`);
    process.exit(1);
}
const ours = run.stdout.toString().trim().split("\n");
let failures = 0;
pairs.forEach(([a, b], i) => {
    const theirs = String(semver.compare(a, b));
    if (ours[i] !== theirs) {
        failures++;
        console.log(`FAIL: ${a} vs ${b}: ours ${ours[i]}, npm semver ${theirs}`);
    }
});
const equal = pairs.filter(([a, b]) => semver.compare(a, b) === 0).length;
console.log(`${pairs.length - failures} passed, ${failures} failed (${equal} equal pairs)`);
process.exit(failures ? 1 : 0);
