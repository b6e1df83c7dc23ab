'use strict';
// Measures the page command path from the page: invoke round trips, channel
// throughput, and the delay of audio-rate messages from the probe's send to
// their arrival here. Times are milliseconds.

const MESSAGE_BYTES = 1920;  // 10 ms of 48 kHz mono float32

function percentiles(values) {
  const sorted = Float64Array.from(values).sort();
  const at = (p) => sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
  const mean = sorted.reduce((a, b) => a + b, 0) / sorted.length;
  return {
    n: sorted.length, min: sorted[0], p50: at(50), p90: at(90), p99: at(99), max: sorted[sorted.length - 1], mean,
  };
}

// The smallest step performance.now() takes, which bounds every figure below.
function clockStep() {
  let step = Infinity;
  for (let i = 0; i < 1000; ++i) {
    const a = performance.now();
    let b = performance.now();
    while (b === a) {
      b = performance.now();
    }
    step = Math.min(step, b - a);
  }
  return step;
}

async function roundTrips(command, count) {
  const api = window.__VELMORA__;
  for (let i = 0; i < 200; ++i) {
    await api.invoke(command);
  }
  const times = [];
  const began = performance.now();
  for (let i = 0; i < count; ++i) {
    const start = performance.now();
    await api.invoke(command);
    times.push(performance.now() - start);
  }
  return { ...percentiles(times), total: performance.now() - began };
}

// Starts the probe's stream `device` and calls each(message, arrival) for
// every message but the closing one; resolves with that one and the time taken.
function stream(device, each) {
  const channel = new window.__VELMORA__.Channel();
  const started = performance.now();
  return new Promise((resolve, reject) => {
    channel.onmessage = (message) => {
      const arrival = performance.now();
      if (message instanceof ArrayBuffer) {
        each(message, arrival);
      } else if (message && message.done) {
        resolve({ done: message, ms: arrival - started });
      }
    };
    window.__VELMORA__.invoke('start_capture', { deviceId: device, onSamples: channel }).catch(reject);
  });
}

async function throughput(messages) {
  let bytes = 0;
  let first = null;
  let last = null;
  const { done, ms } = await stream(`burst:${messages}`, (message, arrival) => {
    bytes += message.byteLength;
    first ??= arrival;
    last = arrival;
  });
  const seconds = ms / 1000;
  return {
    messages, bytes, seconds, bytes_per_second: bytes / seconds,
    arrival_seconds: (last - first) / 1000, producer_seconds: done.seconds,
  };
}

// Delay from the probe's send (CLOCK_REALTIME microseconds in the first 8 bytes)
// to arrival, on the same machine's wall clock.
async function latency(seconds) {
  const delays = [];
  const wall = () => (performance.timeOrigin + performance.now()) * 1000;
  const { ms } = await stream(`audio-rate:${seconds}s`, (message) => {
    const sent = Number(new DataView(message).getBigInt64(0, true));
    delays.push((wall() - sent) / 1000);
  });
  // Where the slowest arrivals fall in the run: start-up, or spread through it.
  const worst = delays.map((delay, index) => [index, delay]).sort((a, b) => b[1] - a[1]).slice(0, 5);
  return { ...percentiles(delays), worst, seconds: ms / 1000, wall_minus_date_ms: wall() / 1000 - Date.now() };
}

(async () => {
  if (location.pathname === '/en-us/signin') {
    location.href = '/en-us/dashboard/bench';
    return;
  }
  const plan = await (await fetch('/bench/plan')).json();
  const results = { clock_step_ms: clockStep() };
  results.invoke_sync = await roundTrips('stop_capture', plan.calls);
  results.invoke_async = await roundTrips('list_input_devices', plan.calls);
  results.throughput = await throughput(plan.burst_messages);
  results.latency = await latency(plan.latency_seconds);
  await fetch('/__report', { method: 'POST', body: JSON.stringify({ key: 'bench', value: results }) });
})().catch((error) => fetch('/__report', {
  method: 'POST', body: JSON.stringify({ key: 'bench-error', value: String(error) }),
}));
