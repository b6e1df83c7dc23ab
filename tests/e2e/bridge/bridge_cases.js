// The bridge's cases, run by bridge_runner in the top frame once the document is
// parsed, each in a document of its own (the bridge keeps its state per
// document). "?list" answers the cases and their URLs; "?case=N" runs one.
(() => {
    'use strict';
    const fake = window.__fake;
    const query = new URLSearchParams(location.search);
    const scale = Number(query.get('scale')) || 1;
    const OTHER_ORIGIN = 'https://elsewhere.example';
    const FAILURE_MESSAGE = {error: 'Native microphone disconnected or failed'};

    const report = (message) =>
        window.webkit.messageHandlers.runner.postMessage(JSON.stringify(message));

    // --- helpers -----------------------------------------------------------

    function check(condition, what) {
        if (!condition) {
            throw new Error(what);
        }
    }

    // Long values are cut in the message, around where they first differ.
    function same(actual, expected, what) {
        const a = JSON.stringify(actual);
        const e = JSON.stringify(expected);
        if (a === e) {
            return;
        }
        let from = 0;
        while (a !== undefined && e !== undefined && a[from] === e[from]) {
            from++;
        }
        const around = (text) => text === undefined ? 'undefined' :
            text.length <= 200                      ? text :
                                 `...${text.substr(Math.max(0, from - 60), 140)}...`;
        throw new Error(`${what}: got ${around(a)}, expected ${around(e)}`);
    }

    // All microtasks (promise chains) run before the next task.
    const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

    // Polls for something the bridge makes happen; the deadline only ends a broken run.
    async function until(what, probe) {
        const deadline = performance.now() + 10000 * scale;
        while (!probe()) {
            if (performance.now() > deadline) {
                throw new Error(`timed out waiting for ${what}`);
            }
            await new Promise((resolve) => setTimeout(resolve, 2));
        }
    }

    async function rejection(promise, what) {
        let answer;
        try {
            answer = await promise;
        } catch (error) {
            return error;
        }
        throw new Error(`${what} did not fail but answered ${JSON.stringify(answer)}`);
    }

    function sameError(error, name, message, what) {
        check(
            error instanceof DOMException,
            `${what}: not a DOMException but ${JSON.stringify(String(error))}`);
        same([error.name, error.message], [name, message], what);
    }

    const getUserMedia = (constraints) => navigator.mediaDevices.getUserMedia(constraints);
    const nativeStream = (deviceId) => window.__VLDesktop__.startNativeAudioStream(deviceId);
    const track = (stream) => stream.getAudioTracks()[0];
    const starts = () => fake.commands('start_capture');
    const stops = () => fake.commands('stop_capture');
    const samplesChannel = () => starts().at(-1).args.onSamples;
    const floats = (...values) => new Float32Array(values).buffer;

    // The first unanswered call of a command made to wait by fake.hold().
    async function heldCall(command) {
        await until(`a call of ${command}`, () => fake.held[command].length > 0);
        return fake.held[command][0];
    }

    function recordAudits() {
        const audits = [];
        window.addEventListener('vl-desktop-audit', (event) => {
            same(Object.keys(event.detail), ['type'], 'audit detail keys');
            audits.push(event.detail.type);
        });
        return audits;
    }

    function checkIsLiveNativeStream(stream, what) {
        check(stream instanceof MediaStream, `${what} is no MediaStream`);
        same(stream.getAudioTracks().map((t) => t.readyState), ['live'], `${what}'s audio tracks`);
    }

    function checkUntouched(win, what) {
        check(!('__VLDesktop__' in win), `${what} has __VLDesktop__`);
        const devices = win.navigator.mediaDevices;
        for (const name of ['getUserMedia', 'enumerateDevices']) {
            check(
                !Object.prototype.hasOwnProperty.call(devices, name),
                `${what} has its own ${name}`);
        }
    }

    // --- the cases ---------------------------------------------------------

    const cases = [];
    const add = (name, run, where = {}) => cases.push({name, run, ...where});

    add('the app\'s top document gets the global and the overrides, nothing else', async () => {
        const desktop = window.__VLDesktop__;
        same(
            [desktop.native, desktop.platform, desktop.version], [true, 'webkitgtk', 1],
            '__VLDesktop__');
        check(typeof desktop.startNativeAudioStream === 'function', 'no startNativeAudioStream');
        const added =
            Object.getOwnPropertyNames(window).filter((name) => !fake.globalsBefore.includes(name));
        same(added, ['__VLDesktop__'], 'globals the bridge added');
        for (const name of ['getUserMedia', 'enumerateDevices']) {
            check(
                Object.prototype.hasOwnProperty.call(navigator.mediaDevices, name),
                `${name} is not replaced`);
        }

        const frame = document.createElement('iframe');
        const loaded = new Promise((resolve) => frame.addEventListener('load', resolve));
        // A frame of the app's own origin: only the bridge's test of the top frame keeps it out.
        frame.src =
            URL.createObjectURL(new Blob(['<!doctype html><p>frame</p>'], {type: 'text/html'}));
        document.body.append(frame);
        await loaded;
        check(
            frame.contentWindow.__VELMORA__ &&
                frame.contentWindow.location.origin === location.origin,
            'the frame has no page API or another origin: the check proves nothing');
        checkUntouched(frame.contentWindow, 'a frame');
    });

    for (const [what, where] of [
             ['another origin', {origin: OTHER_ORIGIN}],
             ['no page API', {query: 'pageapi=none'}],
    ]) {
        add(`with ${what} the bridge changes nothing`, async () => {
            checkUntouched(window, 'the document');
            const answer = await getUserMedia({audio: true});
            check(answer.browserMicrophone, 'getUserMedia did not reach the browser');
            same(starts().length, 0, 'start_capture calls');
        }, where);
    }

    add('two getUserMedia calls share one capture, stopped after the last track', async () => {
        const audits = recordAudits();
        const [first, second] = await Promise.all([
            getUserMedia({audio: true}),
            getUserMedia({audio: {echoCancellation: false}}),
        ]);
        checkIsLiveNativeStream(first, 'the first stream');
        checkIsLiveNativeStream(second, 'the second stream');
        check(first !== second, 'both calls got the same stream');
        same(starts().length, 1, 'start_capture calls');
        same(starts()[0].args.deviceId, null, 'deviceId of the start');
        check(starts()[0].args.onSamples === fake.channels[0], 'onSamples is not the channel');
        same(audits, ['capture_started'], 'audits while running');

        // A second stop of the same track must not count as the other consumer leaving.
        track(first).stop();
        track(first).stop();
        same(track(first).readyState, 'ended', 'the stopped track');
        same(stops().length, 0, 'stop_capture calls while one consumer is left');
        checkIsLiveNativeStream(second, 'the other stream');

        track(second).stop();
        same(stops().length, 1, 'stop_capture calls once both left');
        same(stops()[0].args, {}, 'stop_capture arguments');
        same(audits, ['capture_started', 'capture_stopped'], 'audits');
        await until('the audio context to close', () => fake.contexts[0].state === 'closed');

        const again = await getUserMedia({audio: true});
        checkIsLiveNativeStream(again, 'a stream after the end');
        same(starts().length, 2, 'start_capture calls after the end');
    });

    add('another device is refused while a capture starts and while it runs', async () => {
        fake.hold('start_capture');
        const first = nativeStream('USB Headset');
        const start = await heldCall('start_capture');

        const refusals = async (when) => {
            sameError(
                await rejection(nativeStream('Built-in Microphone'), when), 'NotReadableError',
                'native capture is in use with another device', when);
            const browser = await getUserMedia({audio: {deviceId: {exact: 'Built-in Microphone'}}});
            check(browser.browserMicrophone, `${when}: getUserMedia did not fall back`);
        };
        await refusals('while starting');
        start.resolve({sampleRate: 48000, channels: 1});
        const stream = await first;
        await refusals('while running');

        const joined =
            await Promise.all([nativeStream('USB Headset'), getUserMedia({audio: true})]);
        joined.forEach((s, i) => checkIsLiveNativeStream(s, `joining stream ${i}`));
        checkIsLiveNativeStream(stream, 'the running capture\'s stream');
        same(starts().map((call) => call.args.deviceId), ['USB Headset'], 'starts');
        same(stops().length, 0, 'stop_capture calls');
        same(fake.browserCalls.length, 2, 'browser microphone requests');
    });

    add('the wanted device is deviceId, else its exact, else its ideal member', async () => {
        for (const [audio, wanted] of [
                 [true, null],
                 [{}, null],
                 [{deviceId: 'USB Headset'}, 'USB Headset'],
                 [{deviceId: {exact: 'USB Headset', ideal: 'Other'}}, 'USB Headset'],
                 [{deviceId: {ideal: 'Built-in Microphone'}}, 'Built-in Microphone'],
                 [{deviceId: ''}, ''],
        ]) {
            const stream = await getUserMedia({audio});
            same(starts().at(-1).args.deviceId, wanted, `deviceId for ${JSON.stringify(audio)}`);
            track(stream).stop();
        }
    });

    add('a waiter whose capture ends meanwhile starts afresh after the stop', async () => {
        const audits = recordAudits();
        fake.hold('stop_capture');
        const first = await getUserMedia({audio: true});
        // Joins in a later microtask: the only consumer leaves before that.
        const waiter = nativeStream();
        track(first).stop();
        same(stops().length, 1, 'stop_capture calls');
        await flush();
        same(starts().length, 1, 'start_capture calls before the stop is confirmed');

        (await heldCall('stop_capture')).resolve(null);
        const second = await waiter;
        checkIsLiveNativeStream(second, 'the waiter\'s stream');
        same(
            fake.calls.map((call) => call.command),
            ['start_capture', 'stop_capture', 'start_capture'], 'command order');
        same(audits, ['capture_started', 'capture_stopped', 'capture_started'], 'audits');
        check(samplesChannel() !== fake.channels[0], 'the new capture reuses the old channel');
    });

    add('a stop that is not confirmed refuses every later request', async () => {
        fake.handlers.stop_capture = () => {
            throw 'stop failed';
        };
        const stream = await getUserMedia({audio: true});
        track(stream).stop();

        const refused = await rejection(getUserMedia({audio: true}), 'getUserMedia after the stop');
        sameError(
            refused, 'NotReadableError', 'Native capture stop could not be confirmed',
            'getUserMedia after the stop');
        same(refused.noBrowserFallback, true, 'noBrowserFallback');
        for (const [what, request] of [
                 ['getUserMedia', () => getUserMedia({audio: {deviceId: 'USB Headset'}})],
                 ['startNativeAudioStream', () => nativeStream()],
        ]) {
            check(await rejection(request(), what) === refused, `${what} got another error`);
        }
        same(fake.browserCalls.length, 0, 'browser microphone requests');
        same(starts().length, 1, 'start_capture calls');
        const video = await getUserMedia({video: true});
        check(video.browserMicrophone, 'a request without audio did not reach the browser');
    });

    add('a failure on the channel ends every consumer of the capture', async () => {
        const audits = recordAudits();
        const streams =
            await Promise.all([getUserMedia({audio: true}), getUserMedia({audio: true})]);
        const ended = [];
        streams.forEach((s) => track(s).addEventListener('ended', () => ended.push(s)));

        samplesChannel().onmessage(FAILURE_MESSAGE);
        same(audits, ['capture_started', 'capture_failed', 'capture_stopped'], 'audits');
        same(ended.length, 2, '"ended" events');
        same(streams.map((s) => track(s).readyState), ['ended', 'ended'], 'track states');
        same(stops().length, 1, 'stop_capture calls');

        const before = fake.posted.length;
        samplesChannel().onmessage(floats(0.5));
        await flush();
        same(fake.posted.length, before, 'chunks posted after the failure');

        const again = await getUserMedia({audio: true});
        checkIsLiveNativeStream(again, 'a stream after the failure');
        same(starts().length, 2, 'start_capture calls');
    });

    add('a track stopped after a garbage collection still ends the capture', async () => {
        const stream = await getUserMedia({audio: true});
        // The track's wrapper is reachable from nothing but the bridge now; churn until a
        // collection has run, as a page's own allocations would.
        let witness = new WeakRef({});
        for (let rounds = 0; rounds < 3;) {
            let garbage = [];
            for (let i = 0; i < 20000; i++) {
                garbage.push({i, text: `item ${i}`});
            }
            garbage = null;
            await flush();
            if (witness.deref() === undefined) {
                rounds++;
                witness = new WeakRef({});
            }
        }
        track(stream).stop();
        same(stops().length, 1, 'stop_capture calls');
    });

    add('a storm of requests and stops never overlaps a start with a stop', async () => {
        // A fixed pseudo-random schedule, so that a failure can be replayed.
        let seed = 12345;
        const random = (n) => {
            seed = (seed * 1103515245 + 12345) % 2147483648;
            return seed % n;
        };
        fake.handlers.stop_capture = () => flush().then(() => null);
        const requests = [];
        const streams = [];
        for (let step = 0; step < 300; step++) {
            if (step === 150) {
                // Every consumer leaves at least once mid-storm.
                await Promise.all(requests);
                streams.forEach((stream) => track(stream).stop());
            }
            const action = random(7);
            if (action === 0) {
                requests.push(getUserMedia({audio: true}).then((stream) => streams.push(stream)));
            } else if (action === 1) {
                requests.push(nativeStream().then((stream) => streams.push(stream)));
            } else if (action <= 4 && streams.length > 0) {
                track(streams[random(streams.length)]).stop();
            } else if (action === 5 && requests.length > 0) {
                await requests.at(-1);
            } else {
                await flush();
            }
        }
        await Promise.all(requests);
        streams.forEach((stream) => track(stream).stop());
        await until(
            'the last stop to be answered', () => fake.events.at(-1) === 'answer stop_capture');

        same(fake.browserCalls.length, 0, 'browser microphone requests');
        check(starts().length > 1, 'the storm never ended a capture: it proves little');
        const commands = fake.events.filter((event) => event.startsWith('call '));
        commands.forEach((event, i) => {
            same(event, i % 2 === 0 ? 'call start_capture' : 'call stop_capture', `command ${i}`);
        });
        // A start only once the stop before it was answered.
        fake.events.forEach((event, i) => {
            if (event === 'call start_capture' && i > 0) {
                const last =
                    fake.events.slice(0, i).filter((e) => e.endsWith('stop_capture')).at(-1);
                check(
                    last === undefined || last === 'answer stop_capture',
                    `a start at event ${i} while a stop was unanswered`);
            }
        });
        same(commands.length % 2, 0, 'commands that leave a capture running');
    });

    // How a capture that cannot start answers getUserMedia.
    for (const {name, query, arrange, during, answer, stopCalls} of
             [{
                 name: 'start_capture answers "capture cancelled"',
                 arrange: () => {
                     fake.handlers.start_capture = () => Promise.reject('capture cancelled');
                 },
                 answer: {error: ['AbortError', 'Capture cancelled']},
                 stopCalls: 0,
             },
              {
                  name: 'start_capture answers another error',
                  arrange: () => {
                      fake.handlers.start_capture = () =>
                          Promise.reject('input device not found: X');
                  },
                  answer: {browser: true},
                  stopCalls: 0,
              },
              {
                  name: 'start_capture answers another error and there is no browser microphone',
                  query: 'browser=none',
                  arrange: () => {
                      fake.handlers.start_capture = () =>
                          Promise.reject('input device not found: X');
                  },
                  answer: {text: 'input device not found: X'},
                  stopCalls: 0,
              },
              {
                  name: 'the worklet cannot load',
                  arrange: () => {
                      fake.refuseWorklets = true;
                  },
                  answer: {browser: true},
                  stopCalls: 1,
              },
              {
                  name: 'the device reports a failure before the start is answered',
                  arrange: () => fake.hold('start_capture'),
                  during: async () => {
                      const start = await heldCall('start_capture');
                      samplesChannel().onmessage(FAILURE_MESSAGE);
                      start.resolve({sampleRate: 48000, channels: 1});
                  },
                  answer: {browser: true},
                  stopCalls: 1,
              },
              {
                  name: 'the worklet cannot load and the stop is not confirmed',
                  arrange: () => {
                      fake.refuseWorklets = true;
                      fake.handlers.stop_capture = () => Promise.reject('stop failed');
                  },
                  answer:
                      {error: ['NotReadableError', 'Native capture stop could not be confirmed']},
                  stopCalls: 1,
              },
              {
                  name: 'start_capture answers a sample rate of 0',
                  arrange: () => {
                      fake.handlers.start_capture = () => ({sampleRate: 0, channels: 1});
                  },
                  answer: {browser: true},
                  stopCalls: 1,
              },
    ]) {
        add(`when ${name}`, async () => {
            const audits = recordAudits();
            arrange();
            const request = getUserMedia({audio: true});
            if (during) {
                await during();
            }
            if (answer.browser) {
                check((await request).browserMicrophone, 'no fallback to the browser microphone');
            } else {
                const error = await rejection(request, 'getUserMedia');
                if (answer.text) {
                    same(error, answer.text, 'the rejection');
                } else {
                    sameError(error, ...answer.error, 'the rejection');
                }
                same(fake.browserCalls.length, 0, 'browser microphone requests');
            }
            same(starts().length, 1, 'start_capture calls');
            same(stops().length, stopCalls, 'stop_capture calls');
            same(audits, [], 'audits');
        }, {query});
    }

    add('messages delivered together reach the worklet in one port message, in order', async () => {
        fake.contextRate = 48000;
        await getUserMedia({audio: true});
        const buffers = [floats(1, 2), floats(3), floats(4, 5, 6)];
        buffers.forEach((buffer) => samplesChannel().onmessage(buffer));
        await flush();
        samplesChannel().onmessage(floats(7));
        await flush();
        same(fake.posted.map((post) => [post.message, post.chunk]),
             [[0, [1, 2]], [0, [3]], [0, [4, 5, 6]], [1, [7]]], 'port messages and their chunks');
        same(buffers.map((buffer) => buffer.byteLength), [0, 0, 0], 'lengths after the transfer');
    });

    add('every kind of channel message is read as float samples or ignored', async () => {
        fake.contextRate = 48000;
        fake.hold('start_capture');
        const request = getUserMedia({audio: true});
        const start = await heldCall('start_capture');
        // Chunks before the answer wait for the worklet and keep their order.
        samplesChannel().onmessage(floats(1));
        samplesChannel().onmessage(floats(2));
        start.resolve({sampleRate: 48000, channels: 1});
        await request;
        samplesChannel().onmessage(floats(3));
        await flush();
        same(fake.posted.map((post) => post.chunk), [[1], [2], [3]], 'chunks around the start');

        const wide = new Float32Array([9, 0.25, -0.5, 9]);
        const cut = new Uint8Array(6);
        new DataView(cut.buffer).setFloat32(0, -0.75, true);
        const asIs = floats(0.5, -1);
        for (const [what, message, samples] of [
                 ['an ArrayBuffer', asIs, [0.5, -1]],
                 ['a view into a larger buffer', new Uint8Array(wide.buffer, 4, 8), [0.25, -0.5]],
                 ['a Float32Array', new Float32Array([0.125]), [0.125]],
                 ['a DataView', new DataView(floats(0.75)), [0.75]],
                 ['a list of byte values', [0, 0, 0xc0, 0x3e], [0.375]],
                 ['six bytes', cut.buffer, [-0.75]],
                 ['an empty buffer', new ArrayBuffer(0), null],
                 ['a text', 'AAAA', null],
                 ['a number', 7, null],
                 ['null', null, null],
                 ['an object', {samples: [0, 0, 0, 0]}, null],
                 ['an empty error', {error: ''}, null],
        ]) {
            const before = fake.posted.length;
            samplesChannel().onmessage(message);
            await flush();
            same(
                fake.posted.slice(before).map((post) => post.chunk),
                samples === null ? [] : [samples], what);
        }
        // An ArrayBuffer goes to the worklet without a copy; a view's own buffer stays whole.
        same(asIs.byteLength, 0, 'the ArrayBuffer\'s length after the hand-over');
        same(Array.from(wide), [9, 0.25, -0.5, 9], 'the larger buffer after the hand-over');
    });

    for (const [deviceRate, contextRate] of [[48000, 44100], [44100, 48000]]) {
        add(`resampling from ${deviceRate} to ${
                contextRate} Hz keeps count and phase across chunks`,
            async () => {
                fake.contextRate = contextRate;
                fake.handlers.start_capture = () => ({sampleRate: deviceRate, channels: 1});
                await getUserMedia({audio: true});
                same(fake.contexts[0].sampleRate, contextRate, 'the context\'s rate');

                const ratio = deviceRate / contextRate;
                const radiansPerSample = 2 * Math.PI * 440 / deviceRate;
                const chunkLength = deviceRate / 100;
                const chunks = 600;
                for (let chunk = 0; chunk < chunks; chunk++) {
                    const samples = new Float32Array(chunkLength);
                    for (let i = 0; i < chunkLength; i++) {
                        samples[i] = Math.sin((chunk * chunkLength + i) * radiansPerSample);
                    }
                    samplesChannel().onmessage(samples.buffer);
                }
                await flush();
                const output = fake.posted.flatMap((post) => post.chunk);
                const expected = chunks * chunkLength / ratio;
                check(
                    Math.abs(output.length - expected) <= 1,
                    `${output.length} samples out, expected ${expected} within one`);
                // Between two samples of a chunk the value is interpolated; past a
                // chunk's last sample it is held, at most one step off.
                const interpolated = 1e-3;
                const held = radiansPerSample + 1e-3;
                for (let j = 0; j < output.length; j++) {
                    const position = j * ratio;
                    const inChunk = position % chunkLength;
                    // A position on a chunk's edge may fall on either side of it.
                    const onEdge = inChunk < 1e-6 || inChunk > chunkLength - 1 - 1e-6;
                    const tolerance = onEdge ? held : interpolated;
                    const ideal = Math.sin(position * radiansPerSample);
                    check(
                        Math.abs(output[j] - ideal) <= tolerance,
                        `sample ${j} is ${output[j]}, expected ${ideal}`);
                }
            });
    }

    add('the worklet plays queued chunks in order across quanta, then silence', async () => {
        await getUserMedia({audio: true});
        await until('the worklet source', () => fake.blobTexts.length > 0);
        const source = fake.blobTexts[0];
        check(source.includes('registerProcessor(\'native-pcm\''), 'no native-pcm processor');
        // The same processor, acknowledging each message so the rendering starts after them.
        const probe = `${source}
class ProbePCMProcessor extends NativePCMProcessor {
    constructor() {
        super();
        const take = this.port.onmessage;
        this.port.onmessage = (event) => {
            take(event);
            this.port.postMessage('taken');
        };
    }
}
registerProcessor('probe-pcm', ProbePCMProcessor);`;
        const offline =
            new OfflineAudioContext({numberOfChannels: 1, length: 512, sampleRate: 48000});
        await offline.audioWorklet.addModule(
            URL.createObjectURL(new Blob([probe], {type: 'application/javascript'})));
        const node = new AudioWorkletNode(
            offline, 'probe-pcm', {numberOfInputs: 0, numberOfOutputs: 1, outputChannelCount: [1]});
        let taken = 0;
        node.port.onmessage = () => taken++;
        const long = new Float32Array(200).fill(0.5);
        const messages = [
            new Float32Array([1, 2, 3]),
            new Float32Array(0),
            'text',
            [7, 7],
            [new Float32Array([4]), new Float32Array(0), 'text', new Float32Array([5])],
            long,
        ];
        messages.forEach((message) => node.port.postMessage(message));
        await until('the processor to take every message', () => taken === messages.length);
        node.connect(offline.destination);
        const rendered = (await offline.startRendering()).getChannelData(0);
        const expected = [1, 2, 3, 4, 5, ...long, ...new Array(512 - 205).fill(0)];
        same(Array.from(rendered), expected, 'rendered samples');
    });

    add('a suspended capture context is resumed', async () => {
        await getUserMedia({audio: true});
        const context = fake.contexts[0];
        await until('the context to run', () => context.state === 'running');
        await context.suspend();
        await until('the context to run again', () => context.state === 'running');
    });

    for (const [what, arrange, expected, where] of [
             [
                 'lists the native inputs alone',
                 () => {},
                 [
                     [
                         'Built-in Microphone', 'native', 'audioinput',
                         'Built-in Microphone (native)'
                     ],
                     ['USB Headset', 'native', 'audioinput', 'USB Headset (native)'],
                 ],
             ],
             [
                 'falls back to the browser\'s list without the command',
                 () => delete fake.handlers.list_input_devices,
                 [
                     ['browser-mic', 'g', 'audioinput', 'Browser mic'],
                     ['browser-cam', 'g', 'videoinput', 'Browser cam'],
                 ],
             ],
             [
                 'answers an empty list without the command and without the browser\'s',
                 () => delete fake.handlers.list_input_devices,
                 [],
                 {query: 'browser=none'},
             ],
    ]) {
        add(`enumerateDevices ${what}`, async () => {
            arrange();
            const devices = await navigator.mediaDevices.enumerateDevices();
            same(devices.map((d) => [d.deviceId, d.groupId, d.kind, d.label]), expected, 'devices');
            same(fake.commands('list_input_devices').length, 1, 'list_input_devices calls');
            if (devices.length > 0 && devices[0].groupId === 'native') {
                check(devices[0].toJSON() === devices[0], 'toJSON is not the entry itself');
                same(
                    JSON.parse(JSON.stringify(devices[1])), {
                        deviceId: 'USB Headset',
                        groupId: 'native',
                        kind: 'audioinput',
                        label: 'USB Headset (native)'
                    },
                    'an entry as JSON');
            }
        }, where);
    }

    for (const [where, rows] of [
             [
                 {},
                 [
                     [undefined, 'browser'], [{video: true}, 'browser'],
                     [{audio: false}, 'browser'], [{audio: true, video: true}, 'browser']
                 ]
             ],
             [
                 {query: 'browser=none'},
                 [
                     [undefined, ['NotFoundError', 'audio required']],
                     [{video: true}, ['NotFoundError', 'audio required']],
                     [
                         {audio: true, video: {width: 640}},
                         ['NotSupportedError', 'video not supported in desktop shell']
                     ]
                 ]
             ],
    ]) {
        const browser = where.query ? 'without a browser microphone' : 'with a browser microphone';
        add(`requests without audio or with video never use native capture, ${browser}`,
            async () => {
                for (const [constraints, expected] of rows) {
                    const what = `getUserMedia(${JSON.stringify(constraints)})`;
                    if (expected === 'browser') {
                        const answer = await getUserMedia(constraints);
                        check(answer.browserMicrophone, `${what} did not reach the browser`);
                        same(
                            fake.browserCalls.at(-1), constraints,
                            `${what}: the browser's constraints`);
                    } else {
                        sameError(
                            await rejection(getUserMedia(constraints), what), ...expected, what);
                    }
                }
                same(starts().length, 0, 'start_capture calls');
            },
            where);
    }

    // --- running -----------------------------------------------------------

    if (query.has('list')) {
        report({
            cases: cases.map((c, index) => {
                const params = new URLSearchParams({case: index, scale});
                for (const [key, value] of new URLSearchParams(c.query || '')) {
                    params.set(key, value);
                }
                return {name: c.name, url: `${c.origin || location.origin}/?${params}`};
            }),
        });
        return;
    }
    const current = cases[Number(query.get('case'))];
    if (!current) {
        report({result: {name: '', ok: false, detail: `no case ${query.get('case')}`}});
        return;
    }
    (async () => {
        try {
            let timer;
            const deadline = new Promise((resolve, reject) => {
                timer =
                    setTimeout(() => reject(new Error('the case did not finish')), 20000 * scale);
            });
            await Promise.race([current.run(), deadline]);
            clearTimeout(timer);
            report({result: {name: current.name, ok: true}});
        } catch (error) {
            const detail =
                error instanceof Error ? `${error.message}\n${error.stack}` : String(error);
            report({result: {name: current.name, ok: false, detail}});
        }
    })();
})();
