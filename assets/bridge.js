// Gives the app's own top-level page the native microphone: getUserMedia answers a
// MediaStream fed by native capture, shared by every consumer of one device.
(() => {
    'use strict';
    const pageApi = window.__VELMORA__;
    if (!pageApi || typeof pageApi.invoke !== 'function') {
        return;
    }
    if (window.top !== window || location.origin !== '__VL_APP_ORIGIN__') {
        return;
    }
    const desktop = {native: true, platform: 'webkitgtk', version: 1};
    window.__VLDesktop__ = desktop;

    const NATIVE_SUFFIX = ' (native)';
    const CAPTURE_CANCELLED = 'capture cancelled';

    // Runs on the audio rendering thread: plays queued chunks, silence when none.
    // A message carries one chunk or a list of them.
    const WORKLET_SRC = `
class NativePCMProcessor extends AudioWorkletProcessor {
  constructor() {
    super();
    this.queue = [];
    this.offset = 0;
    this.port.onmessage = (event) => {
      const chunks = Array.isArray(event.data) ? event.data : [event.data];
      for (const chunk of chunks) {
        if (chunk instanceof Float32Array && chunk.length > 0) {
          this.queue.push(chunk);
        }
      }
    };
  }
  process(inputs, outputs) {
    const channel = outputs[0] && outputs[0][0];
    if (!channel) {
      return true;
    }
    for (let frame = 0; frame < channel.length; frame++) {
      if (this.queue.length === 0) {
        channel[frame] = 0;
        continue;
      }
      const chunk = this.queue[0];
      channel[frame] = chunk[this.offset++];
      if (this.offset >= chunk.length) {
        this.queue.shift();
        this.offset = 0;
      }
    }
    return true;
  }
}
registerProcessor('native-pcm', NativePCMProcessor);
`;

    let active = null;
    let starting = null;
    let stopping = null;
    let stopFailure = null;

    const ignore = () => {};

    function audit(type) {
        window.dispatchEvent(new CustomEvent('vl-desktop-audit', {detail: {type}}));
    }

    function toFloat32(data) {
        let buffer;
        if (data instanceof ArrayBuffer) {
            buffer = data;
        } else if (ArrayBuffer.isView(data)) {
            buffer = new Uint8Array(data.buffer, data.byteOffset, data.byteLength).slice().buffer;
        } else if (Array.isArray(data)) {
            buffer = Uint8Array.from(data).buffer;
        } else {
            return null;
        }
        return new Float32Array(buffer, 0, Math.floor(buffer.byteLength / 4));
    }

    function makeResampler(ratio) {
        let pos = 0;
        return (chunk) => {
            if (ratio === 1 || chunk.length === 0) {
                return chunk;
            }
            const last = chunk.length - 1;
            const out = new Float32Array(Math.ceil((chunk.length - pos) / ratio) + 1);
            let count = 0;
            let p = pos;
            while (p < chunk.length) {
                const i0 = Math.floor(p);
                const frac = p - i0;
                const s0 = chunk[i0];
                const s1 = i0 < last ? chunk[i0 + 1] : chunk[last];
                out[count++] = s0 + (s1 - s0) * frac;
                p += ratio;
            }
            pos = p - chunk.length;
            return out.subarray(0, count);
        };
    }

    // Every port message wakes the audio thread and, in WebKit, the network
    // process that brokers ports: the chunks go over in one message, each
    // buffer transferred, never copied.
    function postChunks(node, chunks) {
        if (chunks.length > 0) {
            node.port.postMessage(chunks, [...new Set(chunks.map((chunk) => chunk.buffer))]);
        }
    }

    function makeWorkletUrl() {
        return URL.createObjectURL(new Blob([WORKLET_SRC], {type: 'application/javascript'}));
    }

    function sameDevice(wanted, id) { return wanted === null || wanted === id; }

    async function failedCapture(capture) {
        await capture.teardown();
        throw capture.failed;
    }

    function nativeStream(deviceId) {
        const wanted = deviceId === undefined ? null : deviceId;
        if (stopFailure) {
            return Promise.reject(stopFailure);
        }
        if (starting && sameDevice(wanted, starting.deviceId)) {
            return starting.promise.then(({capture}) => attach(capture, wanted));
        }
        if (stopping) {
            return stopping.then(() => nativeStream(wanted));
        }
        if (active && sameDevice(wanted, active.deviceId)) {
            const capture = active;
            return Promise.resolve().then(() => attach(capture, wanted));
        }
        if (active || starting) {
            return Promise.reject(new DOMException(
                'native capture is in use with another device', 'NotReadableError'));
        }
        const record = {deviceId: wanted, promise: null};
        starting = record;
        record.promise = (async () => {
            try {
                const capture = await startNativeStream(wanted);
                if (capture.failed) {
                    return await failedCapture(capture);
                }
                active = capture;
                let stream;
                try {
                    stream = consumerStream(capture);
                } catch (error) {
                    await capture.teardown();
                    throw error;
                }
                return {capture, stream};
            } finally {
                if (starting === record) {
                    starting = null;
                }
            }
        })();
        return record.promise.then(({capture, stream}) => {
            if (capture.failed) {
                return failedCapture(capture);
            }
            if (active !== capture) {
                return nativeStream(wanted);
            }
            return stream;
        });
    }

    // Waiters come in later microtasks than the start itself: the capture may be gone by then.
    async function attach(capture, wanted) {
        if (capture.failed) {
            return failedCapture(capture);
        }
        if (active !== capture) {
            return nativeStream(wanted);
        }
        return consumerStream(capture);
    }

    function consumerStream(capture) {
        let destination = null;
        try {
            destination = capture.ctx.createMediaStreamDestination();
            capture.node.connect(destination);
        } catch (error) {
            if (destination) {
                try {
                    capture.node.disconnect(destination);
                } catch (ignored) {
                }
                destination.stream.getTracks().forEach((track) => track.stop());
            }
            throw error;
        }
        const stream = destination.stream;
        capture.consumers += 1;
        capture.streams.add(stream);
        const track = stream.getAudioTracks()[0];
        if (track) {
            // WebKit collects a DOM wrapper that no script holds and hands out a fresh one
            // later, without this stop: the capture keeps the wrapper while it is in use.
            capture.tracks.add(track);
            const stopTrack = track.stop.bind(track);
            let released = false;
            track.stop = () => {
                if (!released) {
                    released = true;
                    capture.streams.delete(stream);
                    capture.tracks.delete(track);
                    try {
                        capture.node.disconnect(destination);
                    } catch (ignored) {
                    }
                    capture.consumers -= 1;
                    if (capture.consumers <= 0) {
                        // A failed stop is kept in stopFailure and refuses every later request.
                        capture.teardown().catch(ignore);
                    }
                }
                stopTrack();
            };
        }
        return stream;
    }

    async function startNativeStream(deviceId) {
        let pending = [];
        // Chunks of the messages delivered together, posted once they are all read.
        let batch = [];
        let workletNode = null;
        let resample = null;
        let failure = null;
        let running = null;
        let ctx = null;
        let url = null;
        let onFocus = null;
        let closed = false;
        let cleanup = null;
        let announced = false;

        const channel = new pageApi.Channel();
        channel.onmessage = (message) => {
            if (closed) {
                return;
            }
            if (message && message.error) {
                failure = new DOMException(String(message.error), 'NotReadableError');
                if (running) {
                    running.fail();
                }
                return;
            }
            if (failure) {
                return;
            }
            let chunk = toFloat32(message);
            if (!chunk) {
                return;
            }
            if (resample) {
                chunk = resample(chunk);
            }
            if (chunk.length === 0) {
                return;
            }
            if (!workletNode) {
                pending.push(chunk);
                return;
            }
            batch.push(chunk);
            if (batch.length === 1) {
                queueMicrotask(() => {
                    const chunks = batch;
                    batch = [];
                    if (!closed) {
                        postChunks(workletNode, chunks);
                    }
                });
            }
        };

        const teardown = () => {
            if (cleanup) {
                return cleanup;
            }
            closed = true;
            if (active !== null && active === running) {
                active = null;
            }
            pending = [];
            batch = [];
            channel.onmessage = ignore;
            if (announced) {
                audit('capture_stopped');
            }
            if (ctx) {
                ctx.onstatechange = null;
            }
            if (onFocus) {
                window.removeEventListener('focus', onFocus);
                document.removeEventListener('visibilitychange', onFocus);
            }
            if (url) {
                URL.revokeObjectURL(url);
                url = null;
            }
            if (workletNode) {
                const port = workletNode.port;
                try {
                    port.onmessage = null;
                } catch (ignored) {
                }
                try {
                    port.close();
                } catch (ignored) {
                }
                try {
                    workletNode.disconnect();
                } catch (ignored) {
                }
            }
            let closing = Promise.resolve();
            if (ctx) {
                try {
                    closing = Promise.resolve(ctx.close()).catch(ignore);
                } catch (ignored) {
                }
            }
            cleanup = (async () => {
                let unconfirmed = null;
                try {
                    await pageApi.invoke('stop_capture');
                } catch (ignored) {
                    unconfirmed = new DOMException(
                        'Native capture stop could not be confirmed', 'NotReadableError');
                    unconfirmed.noBrowserFallback = true;
                    stopFailure = unconfirmed;
                }
                await closing;
                if (active !== null && active === running) {
                    active = null;
                }
                if (unconfirmed) {
                    throw unconfirmed;
                }
            })();
            const current = cleanup;
            stopping = current;
            current.then(() => {
                if (stopping === current) {
                    stopping = null;
                }
            }, ignore);
            return current;
        };

        const info = await pageApi.invoke(
            'start_capture',
            {deviceId: deviceId === undefined ? null : deviceId, onSamples: channel});

        try {
            const AudioContextClass = window.AudioContext || window.webkitAudioContext;
            try {
                ctx = new AudioContextClass({sampleRate: info.sampleRate});
            } catch (ignored) {
                ctx = new AudioContextClass();
            }
            const ratio = info.sampleRate / ctx.sampleRate;
            // A zero rate would never advance the converter's read position.
            if (!(ratio > 0 && Number.isFinite(ratio))) {
                throw new DOMException(
                    'native capture has no usable sample rate', 'NotSupportedError');
            }
            resample = makeResampler(ratio);

            url = makeWorkletUrl();
            await ctx.audioWorklet.addModule(url);
            URL.revokeObjectURL(url);
            url = null;
            if (failure) {
                throw failure;
            }

            workletNode = new AudioWorkletNode(
                ctx, 'native-pcm',
                {numberOfInputs: 0, numberOfOutputs: 1, outputChannelCount: [1]});
            postChunks(workletNode, pending);
            pending = [];

            // A webview hidden while a dictation starts gets its suspended context running again.
            onFocus = () => {
                if (!closed && ctx.state === 'suspended') {
                    ctx.resume().catch(ignore);
                }
            };
            ctx.onstatechange = onFocus;
            onFocus();
            window.addEventListener('focus', onFocus);
            document.addEventListener('visibilitychange', onFocus);

            running = {
                ctx,
                node: workletNode,
                deviceId: deviceId === undefined ? null : deviceId,
                consumers: 0,
                streams: new Set(),
                tracks: new Set(),
                teardown,
                fail: null,
            };
            running.fail = () => {
                if (closed) {
                    return;
                }
                audit('capture_failed');
                running.failed = failure;
                const streams = [...running.streams];
                teardown().catch(ignore);
                for (const stream of streams) {
                    for (const track of stream.getAudioTracks()) {
                        track.stop();
                        track.dispatchEvent(new Event('ended'));
                    }
                }
            };

            announced = true;
            audit('capture_started');
            return running;
        } catch (error) {
            await teardown();
            throw error;
        }
    }

    let mediaDevices = navigator.mediaDevices;
    if (!mediaDevices) {
        mediaDevices = {};
        try {
            Object.defineProperty(
                navigator, 'mediaDevices', {value: mediaDevices, configurable: true});
        } catch (ignored) {
        }
    }
    const browserGetUserMedia = typeof mediaDevices.getUserMedia === 'function' ?
        mediaDevices.getUserMedia.bind(mediaDevices) :
        null;
    const browserEnumerateDevices = typeof mediaDevices.enumerateDevices === 'function' ?
        mediaDevices.enumerateDevices.bind(mediaDevices) :
        null;

    mediaDevices.enumerateDevices = async () => {
        let devices;
        try {
            devices = await pageApi.invoke('list_input_devices');
        } catch (ignored) {
            return browserEnumerateDevices ? browserEnumerateDevices() : [];
        }
        return devices.map((device) => {
            const entry = {
                deviceId: device.id,
                groupId: 'native',
                kind: 'audioinput',
                label: device.label + NATIVE_SUFFIX,
                toJSON: () => entry,
            };
            return entry;
        });
    };

    mediaDevices.getUserMedia = async (constraints) => {
        const wanted = constraints === undefined || constraints === null ? {} : constraints;
        if (!wanted.audio) {
            if (browserGetUserMedia) {
                return browserGetUserMedia(constraints);
            }
            throw new DOMException('audio required', 'NotFoundError');
        }
        if (wanted.video) {
            if (browserGetUserMedia) {
                return browserGetUserMedia(constraints);
            }
            throw new DOMException('video not supported in desktop shell', 'NotSupportedError');
        }
        try {
            return await nativeStream(wantedDevice(wanted.audio));
        } catch (error) {
            if (error && error.noBrowserFallback) {
                throw error;
            }
            if (error === CAPTURE_CANCELLED) {
                throw new DOMException('Capture cancelled', 'AbortError');
            }
            if (browserGetUserMedia) {
                return browserGetUserMedia(constraints);
            }
            throw error;
        }
    };

    function wantedDevice(audio) {
        if (!audio || typeof audio !== 'object') {
            return null;
        }
        const id = audio.deviceId;
        if (typeof id === 'string') {
            return id;
        }
        if (id && typeof id === 'object') {
            if (id.exact !== undefined) {
                return id.exact;
            }
            if (id.ideal !== undefined) {
                return id.ideal;
            }
        }
        return null;
    }

    desktop.startNativeAudioStream = nativeStream;
})();
