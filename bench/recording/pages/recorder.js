'use strict';
// What a dictation page does while the user speaks: getUserMedia, one
// AudioContext and an AudioWorklet that receives every sample. Reports once
// samples flow and once more, `finalMs` later, how many arrived meanwhile;
// nothing else touches the network.
(() => {
  if (location.pathname !== '/en-us/dashboard') {
    location.replace('/en-us/dashboard');
    return;
  }
  const { run, finalMs } = window.RECORDER;
  const report = (key, value) => fetch('/__report', {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ key, value: Object.assign({ run }, value) }),
  });
  const TAP = `
class Tap extends AudioWorkletProcessor {
  constructor() {
    super();
    this.frames = 0;
    this.loud = 0;
    this.port.onmessage = () => this.port.postMessage({ frames: this.frames, loud: this.loud });
  }
  process(inputs) {
    const input = inputs[0] && inputs[0][0];
    if (input) {
      for (let i = 0; i < input.length; i++) {
        if (Math.abs(input[i]) > 0.01) this.loud++;
      }
      this.frames += input.length;
    }
    return true;
  }
}
registerProcessor('tap', Tap);`;

  const read = (node) => new Promise((resolve) => {
    node.port.onmessage = (event) => resolve(event.data);
    node.port.postMessage('read');
  });
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  async function record() {
    const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
    const ctx = new AudioContext();
    const url = URL.createObjectURL(new Blob([TAP], { type: 'application/javascript' }));
    await ctx.audioWorklet.addModule(url);
    const node = new AudioWorkletNode(ctx, 'tap');
    ctx.createMediaStreamSource(stream).connect(node);
    node.connect(ctx.destination);
    for (;;) {
      await sleep(200);
      const got = await read(node);
      if (got.loud > 0) {
        break;
      }
    }
    const first = await read(node);
    const began = performance.now();
    await report('recording', { rate: ctx.sampleRate });
    await sleep(finalMs);
    const last = await read(node);
    await report('recorded', {
      rate: ctx.sampleRate, ms: performance.now() - began,
      frames: last.frames - first.frames, loud: last.loud - first.loud,
    });
  }
  record().catch((error) => report('failed', { error: String(error && error.message || error) }));
})();
