'use strict';
// The dashboard of the microphone tests: carries out the test's commands
// (getUserMedia, a raw native capture, device listing, stopping tracks,
// leaving) and reports what it measured, every audit event and whether the
// bridge is present here and in a frame.
(() => {
  if (location.pathname === '/en-us/signin') {
    location.replace('/en-us/dashboard');
    return;
  }
  if (window.top !== window) {
    const gum = navigator.mediaDevices && navigator.mediaDevices.getUserMedia;
    window.top.postMessage({
      frame: true,
      bridge: typeof window.__VLDesktop__,
      nativeGetUserMedia: !!gum && String(gum).includes('[native code]'),
    }, '*');
    return;
  }
  const id = Math.random().toString(36).slice(2);
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const plain = (error) => (error instanceof Error ? `${error.name}: ${error.message}` : String(error));

  let sending = Promise.resolve();
  function report(key, value) {
    const body = JSON.stringify({ key, value: Object.assign({ id }, value) });
    sending = sending.then(() => fetch('/__report', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body,
    })).catch(() => {});
    return sending;
  }

  window.addEventListener('vl-desktop-audit', (event) => report('audit', { type: event.detail.type }));

  // Counts what reaches the page's own audio graph and how loud it is.
  const METER = `
class Meter extends AudioWorkletProcessor {
  constructor() { super(); this.frames = 0; this.energy = 0; this.loud = 0;
    this.port.onmessage = () => { this.port.postMessage({ frames: this.frames, energy: this.energy,
      loud: this.loud }); this.frames = 0; this.energy = 0; this.loud = 0; }; }
  process(inputs) {
    const input = inputs[0] && inputs[0][0];
    if (input) { for (let i = 0; i < input.length; i++) { const x = input[i];
      this.energy += x * x; if (Math.abs(x) > 0.01) this.loud++; } this.frames += input.length; }
    return true;
  }
}
registerProcessor('meter', Meter);`;
  let meterContext = null;
  const streams = new Map();
  const meters = new Map();

  async function meter(stream) {
    if (!meterContext) {
      meterContext = new AudioContext();
      const url = URL.createObjectURL(new Blob([METER], { type: 'application/javascript' }));
      await meterContext.audioWorklet.addModule(url);
    }
    const node = new AudioWorkletNode(meterContext, 'meter');
    meterContext.createMediaStreamSource(stream).connect(node);
    node.connect(meterContext.destination);
    return node;
  }

  function readMeter(node) {
    return new Promise((resolve) => {
      node.port.onmessage = (event) => resolve(event.data);
      node.port.postMessage('read');
    });
  }

  const actions = {
    async gum(command) {
      const stream = await navigator.mediaDevices.getUserMedia(command.constraints || { audio: true });
      streams.set(command.name, stream);
      if (command.meter) {
        meters.set(command.name, await meter(stream));
      }
      const track = stream.getAudioTracks()[0];
      return { tracks: stream.getAudioTracks().length, label: track && track.label,
               rate: meterContext && meterContext.sampleRate };
    },
    async measure(command) {
      const node = meters.get(command.name);
      await readMeter(node);
      const began = performance.now();
      await sleep(command.ms);
      const got = await readMeter(node);
      return Object.assign(got, { ms: performance.now() - began, rate: meterContext.sampleRate });
    },
    async stop(command) {
      streams.get(command.name).getTracks().forEach((track) => track.stop());
      return {};
    },
    async devices() {
      const list = await navigator.mediaDevices.enumerateDevices();
      return { devices: list.map((d) => ({ kind: d.kind, label: d.label, deviceId: d.deviceId })) };
    },
    async native(command) {
      const api = window.__VELMORA__;
      const channel = new api.Channel();
      let samples = 0;
      let first = null;
      let last = null;
      channel.onmessage = (message) => {
        const now = performance.now();
        if (first === null) {
          first = now;
        }
        last = now;
        if (typeof message === 'string') {
          samples += Uint8Array.fromBase64(message).length / 4;
        } else if (message instanceof ArrayBuffer) {
          samples += message.byteLength / 4;
        } else if (ArrayBuffer.isView(message)) {
          samples += message.byteLength / 4;
        }
      };
      const info = await api.invoke('start_capture', { deviceId: command.deviceId ?? null, onSamples: channel });
      const began = performance.now();
      await sleep(command.ms);
      const countedAtEnd = samples;
      const ms = performance.now() - began;
      await api.invoke('stop_capture');
      return { info, keys: Object.keys(info), samples: countedAtEnd, ms, sinceFirst: last - first };
    },
    // When each native message arrived and how many samples had come by then.
    async arrivals(command) {
      const api = window.__VELMORA__;
      const channel = new api.Channel();
      const times = [];
      const counts = [];
      let samples = 0;
      channel.onmessage = (message) => {
        if (message instanceof ArrayBuffer) {
          samples += message.byteLength / 4;
          times.push(performance.now());
          counts.push(samples);
        }
      };
      const info = await api.invoke('start_capture', { deviceId: null, onSamples: channel });
      await sleep(command.ms);
      await api.invoke('stop_capture');
      return { info, times, counts };
    },
    // start_capture as the page may call it, left running.
    async start(command) {
      const api = window.__VELMORA__;
      const channel = new api.Channel();
      channel.onmessage = () => {};
      try {
        return { answer: await api.invoke('start_capture', { deviceId: command.deviceId, onSamples: channel }) };
      } catch (error) {
        return { refused: plain(error) };
      }
    },
    async list() {
      try {
        const answer = await window.__VELMORA__.invoke('list_input_devices');
        return { answer, keys: answer.map((entry) => Object.keys(entry)) };
      } catch (error) {
        return { refused: plain(error) };
      }
    },
    // Starts and stops without waiting for any answer; tallies the answers.
    async storm(command) {
      const api = window.__VELMORA__;
      const calls = [];
      for (let i = 0; i < command.count; i++) {
        const channel = new api.Channel();
        channel.onmessage = () => {};
        calls.push(api.invoke('start_capture', { deviceId: null, onSamples: channel }));
        if (i % 2 === 1) {
          calls.push(api.invoke('stop_capture'));
        }
      }
      const tally = {};
      for (const settled of await Promise.allSettled(calls)) {
        const key = settled.status === 'fulfilled' ? (settled.value === null ? 'null' : 'info')
                                                    : plain(settled.reason);
        tally[key] = (tally[key] || 0) + 1;
      }
      return { tally };
    },
    // No polling for a while, so that the page costs nothing a measurement would count.
    async rest(command) {
      restUntil = performance.now() + command.ms;
      return {};
    },
    async go(command) {
      location.href = command.url;
      return {};
    },
    // A route change of a single-page app: same document, new address.
    async push(command) {
      history.pushState(null, '', command.url);
      return { href: location.href };
    },
  };

  let restUntil = 0;
  async function poll() {
    for (;;) {
      if (performance.now() < restUntil) {
        await sleep(restUntil - performance.now());
      }
      let command = null;
      try {
        const answer = await fetch(`/e2e/next?page=${id}`, { cache: 'no-store' });
        command = await answer.json();
      } catch (ignored) {
      }
      if (command) {
        let outcome;
        try {
          outcome = Object.assign({ ok: true }, await actions[command.do](command));
        } catch (error) {
          outcome = { ok: false, error: plain(error) };
        }
        await report('done', Object.assign({ token: command.token }, outcome));
      } else {
        await sleep(30);
      }
    }
  }

  window.addEventListener('message', (event) => {
    if (event.data && event.data.frame) {
      report('frame', event.data);
    }
  });
  report('loaded', { href: location.href, bridge: typeof window.__VLDesktop__ });
  document.addEventListener('DOMContentLoaded', () => {
    const frame = document.createElement('iframe');
    frame.src = '/e2e/frame';
    document.body.appendChild(frame);
  });
  poll();
})();
