'use strict';
// 5,000 calls fired at once, of four commands (sync and async), while a stream
// of samples flows; every answer is checked here against its own call.
const CALLS = 5000;

function callFor(i) {
  switch (i % 4) {
    case 0:
      return { command: 'stop_capture', args: {}, want: { ok: true, value: null } };
    case 1:
      return { command: 'list_input_devices', args: {}, want: (r) => r.ok && r.value.devices.length === 2 };
    case 2: {
      const jobId = `job-${'j'.repeat(i % 50)}-${i}`;
      return { command: 'paste_dictation', args: { jobId }, want: { ok: true, value: { characters: jobId.length } } };
    }
    default:
      return {
        command: 'report_dictation_phase',
        args: { phase: `phase-${i}`, label: 'x' },
        want: { ok: true, value: null },
      };
  }
}

const accepts = (want, result) =>
  (typeof want === 'function' ? want(result) : JSON.stringify(want) === JSON.stringify(result));

(async () => {
  if (location.pathname === '/en-us/signin') {
    location.href = '/en-us/dashboard/flood';
    return;
  }
  const channel = new e2e.api.Channel();
  let samples = 0;
  let intact = true;
  const streamed = new Promise((resolve) => {
    channel.onmessage = (message) => {
      if (message instanceof ArrayBuffer) {
        intact = intact && message.byteLength === 1920 && new Float32Array(message)[1] === (samples % 4096) + 1 / 512;
        ++samples;
      } else if (message && message.done) {
        resolve();
      }
    };
  });
  const started = performance.now();
  const capture = e2e.settle(e2e.api.invoke('start_capture', { deviceId: 'bytes:5000', onSamples: channel }));
  const calls = Array.from({ length: CALLS }, (_, i) => callFor(i));
  const results = await Promise.all(calls.map((c) => e2e.settle(e2e.api.invoke(c.command, c.args))));
  const ms = performance.now() - started;
  const wrong = [];
  results.forEach((result, i) => {
    if (!accepts(calls[i].want, result) && wrong.length < 5) {
      wrong.push({ i, command: calls[i].command, result });
    }
  });
  await streamed;
  const after = await e2e.settle(e2e.api.invoke('stop_capture'));
  await e2e.report('flood', {
    answered: results.length, wrong, ms: Math.round(ms), capture: await capture, samples, intact, after,
  });
})().catch((error) => e2e.report('page-error', { message: String(error) }));
