'use strict';
// Streams from the probe's start_capture, checked message by message here; only
// the summaries travel to the test. The probe names its stream by the device id.

const TRICKY = 'é – \u2028 </script> "q" \\ 😀';
const SIZES = [0, 1, 2, 3, 4, 5, 1919, 1920, 1921, 65536, 1 << 20];
const FIXED_ID = 'e2e-fixed-channel';

// Sample i of message k, as the probe makes it.
const sample = (k, i) => Math.fround((k % 4096) + i / 512);

function audioMismatch(buffer, k) {
  if (!(buffer instanceof ArrayBuffer) || buffer.byteLength !== 1920) {
    return `message ${k}: ${buffer instanceof ArrayBuffer ? buffer.byteLength + ' bytes' : typeof buffer}`;
  }
  const samples = new Float32Array(buffer);
  for (let i = 0; i < samples.length; ++i) {
    if (samples[i] !== sample(k, i)) {
      return `message ${k} sample ${i}: ${samples[i]} instead of ${sample(k, i)}`;
    }
  }
  return null;
}

function jsonMismatch(message, k, device) {
  if (message instanceof ArrayBuffer || !message || message.seq !== k || message.device !== device ||
      message.text !== TRICKY) {
    return `message ${k}: ${JSON.stringify(message)}`;
  }
  return null;
}

// Starts a stream on a new channel; resolves with the call's answer, the
// messages before the closing {done} message, and that message.
function stream(device) {
  const channel = new e2e.api.Channel();
  const received = [];
  const finished = new Promise((resolve) => {
    const timer = setTimeout(() => resolve(null), e2e.limit(120000));
    channel.onmessage = (message) => {
      if (!(message instanceof ArrayBuffer) && message && message.done) {
        clearTimeout(timer);
        resolve(message);
      } else {
        received.push(message);
      }
    };
  });
  const started = performance.now();
  const answer = e2e.settle(e2e.api.invoke('start_capture', { deviceId: device, onSamples: channel }));
  return Promise.all([answer, finished]).then(([answer, done]) =>
    ({ answer, done, received, ms: performance.now() - started }));
}

// The count and the first few mismatches of a stream.
function summary(result, mismatch) {
  const bad = [];
  result.received.forEach((message, k) => {
    const found = mismatch(message, k);
    if (found && bad.length < 5) {
      bad.push(found);
    }
  });
  return {
    answer: result.answer,
    count: result.received.length,
    sent: result.done ? result.done.sent : 'no end of stream',
    bad,
    ms: Math.round(result.ms),
  };
}

async function checkStreams() {
  const results = {};
  results.bytes = summary(await stream('bytes:10000'), audioMismatch);
  results.json = summary(await stream('json:10000'), (m, k) => jsonMismatch(m, k, 'json:10000'));
  results.mixed = summary(await stream('mixed:2000'),
                          (m, k) => (k % 2 === 0 ? audioMismatch(m, k) : jsonMismatch(m, k, 'mixed:2000')));
  results.sizes = summary(await stream('sizes'), (m, k) => {
    const n = SIZES[k];
    if (!(m instanceof ArrayBuffer) || m.byteLength !== n) {
      return `message ${k}: ${m instanceof ArrayBuffer ? m.byteLength : typeof m} instead of ${n} bytes`;
    }
    const bytes = new Uint8Array(m);
    const wrong = bytes.findIndex((b, j) => b !== ((j * 7 + n) & 0xff));
    return wrong < 0 ? null : `message of ${n} bytes: byte ${wrong} is ${bytes[wrong]}`;
  });
  // Two streams at once, each on its own channel.
  const [a, b] = await Promise.all([stream('json:3000'), stream('bytes:3000')]);
  results.concurrent_json = summary(a, (m, k) => jsonMismatch(m, k, 'json:3000'));
  results.concurrent_bytes = summary(b, audioMismatch);
  return results;
}

// A channel with an id of the page's choosing; the id of a channel of the
// page before, so anything still addressed to that one would show here.
function fixedChannel() {
  const original = crypto.randomUUID;
  crypto.randomUUID = () => FIXED_ID;
  const channel = new e2e.api.Channel();
  crypto.randomUUID = original;
  return channel;
}

async function leave() {
  const channel = fixedChannel();
  let count = 0;
  channel.onmessage = () => {
    ++count;
  };
  const answer = await e2e.settle(e2e.api.invoke('start_capture', { deviceId: 'until-gone', onSamples: channel }));
  while (count < 20) {
    await e2e.sleep(10);
  }
  await e2e.report('before-navigation', { answer, id: channel.id, count });
  location.href = '/en-us/dashboard/after';
}

async function arrive() {
  const channel = fixedChannel();
  const stale = [];
  channel.onmessage = (message) => stale.push(message);
  // Once the old stream has stopped, anything of it still on its way to the
  // page goes out before the fresh stream below, and its end closes the watch.
  while (!(await (await fetch('/e2e/old-stream-stopped', { cache: 'no-store' })).json())) {
    await e2e.sleep(50);
  }
  // The new document's own channels work.
  const fresh = summary(await stream('json:5'), (m, k) => jsonMismatch(m, k, 'json:5'));
  await e2e.report('after-navigation', { id: channel.id, stale: stale.slice(0, 5), stale_count: stale.length, fresh });
}

(async () => {
  if (location.pathname === '/en-us/signin') {
    location.href = '/en-us/dashboard/channels';
  } else if (location.pathname === '/en-us/dashboard/after') {
    await arrive();
  } else {
    await e2e.report('streams', await checkStreams());
    await leave();
  }
})().catch((error) => e2e.report('page-error', { message: String(error), stack: error.stack }));
