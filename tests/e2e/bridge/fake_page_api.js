// Runs in every frame before the bridge: a page API whose commands the cases
// answer, a browser microphone that only records its calls, and recorders on
// the Web Audio pieces the bridge uses. Everything is reachable from the cases
// as window.__fake. The query decides what the document starts without:
// "pageapi=none" (no page API), "browser=none" (no navigator.mediaDevices).
(() => {
    'use strict';
    const query = new URLSearchParams(location.search);

    const fake = {
        // Every command call: {command, args}.
        calls: [],
        // "call NAME" and "answer NAME" in the order they happened.
        events: [],
        // command -> function(args) answering a value or a promise; no entry: the
        // command is refused as the command permissions refuse it.
        handlers: {},
        // command -> the still unanswered calls of a command made to wait by hold().
        held: {},
        channels: [],
        browserCalls: [],
        contexts: [],
        // Chunks posted to worklet nodes, copied before the transfer: {chunk, buffer,
        // message} (message: the number of the port message that carried it).
        posted: [],
        postedMessages: 0,
        // Texts of the Blobs made into object URLs.
        blobTexts: [],
        // The rate every AudioContext gets, whatever was asked (null: as asked).
        contextRate: null,
        // An AudioContext asked for a rate throws, as for a rate the device refuses.
        refuseRates: false,
        // addModule rejects.
        refuseWorklets: false,
        // Own global names once this script has run, to see what the bridge adds.
        globalsBefore: null,
    };

    fake.commands = (name) => fake.calls.filter((call) => call.command === name);

    // The next calls of `command` wait until the case answers them.
    fake.hold = (command) => {
        fake.held[command] = [];
        fake.handlers[command] = () => new Promise((resolve, reject) => {
            fake.held[command].push({resolve, reject});
        });
    };

    fake.reset = () => {
        fake.handlers.start_capture = () => ({sampleRate: 48000, channels: 1});
        fake.handlers.stop_capture = () => null;
        fake.handlers.list_input_devices = () =>
            [{id: 'Built-in Microphone', label: 'Built-in Microphone', isDefault: true},
             {id: 'USB Headset', label: 'USB Headset', isDefault: false},
        ];
    };
    fake.reset();

    class Channel {
        constructor() {
            this.onmessage = () => {};
            fake.channels.push(this);
        }
    }

    // Answers after a round trip, as the real page API does.
    function invoke(command, args = {}) {
        fake.calls.push({command, args});
        fake.events.push(`call ${command}`);
        const handler = fake.handlers[command];
        const answered = () => fake.events.push(`answer ${command}`);
        return new Promise((resolve) => setTimeout(resolve, 0))
            .then(() => {
                if (!handler) {
                    throw `Command ${command} not allowed by ACL`;
                }
                return handler(args);
            })
            .finally(answered);
    }

    if (query.get('pageapi') !== 'none') {
        Object.defineProperty(window, '__VELMORA__', {
            value: Object.freeze({invoke, Channel}),
            enumerable: false,
            configurable: false,
            writable: false,
        });
    }

    if (query.get('browser') === 'none') {
        Object.defineProperty(navigator, 'mediaDevices', {value: undefined, configurable: true});
    } else {
        MediaDevices.prototype.getUserMedia = function(constraints) {
            fake.browserCalls.push(constraints);
            return Promise.resolve({browserMicrophone: true});
        };
        MediaDevices.prototype.enumerateDevices = function() {
            return Promise.resolve([
                {deviceId: 'browser-mic', groupId: 'g', kind: 'audioinput', label: 'Browser mic'},
                {deviceId: 'browser-cam', groupId: 'g', kind: 'videoinput', label: 'Browser cam'},
            ]);
        };
    }

    const BrowserAudioContext = window.AudioContext;
    window.AudioContext = class extends BrowserAudioContext {
        constructor(options) {
            if (fake.refuseRates && options && options.sampleRate !== undefined) {
                throw new DOMException('rate refused', 'NotSupportedError');
            }
            super(fake.contextRate === null ? options : {sampleRate: fake.contextRate});
            fake.contexts.push(this);
        }
    };

    const addModule = AudioWorklet.prototype.addModule;
    AudioWorklet.prototype.addModule = function(url, options) {
        if (fake.refuseWorklets) {
            return Promise.reject(new DOMException('refused by the policy', 'SecurityError'));
        }
        return addModule.call(this, url, options);
    };

    const createObjectURL = URL.createObjectURL;
    URL.createObjectURL = (blob) => {
        blob.text().then((text) => fake.blobTexts.push(text));
        return createObjectURL(blob);
    };

    const BrowserWorkletNode = window.AudioWorkletNode;
    window.AudioWorkletNode = class extends BrowserWorkletNode {
        constructor(...args) {
            super(...args);
            const port = this.port;
            const post = port.postMessage.bind(port);
            port.postMessage = (message, transfer) => {
                const chunks = Array.isArray(message) ? message : [message];
                const number = fake.postedMessages++;
                for (const chunk of chunks) {
                    if (chunk instanceof Float32Array) {
                        fake.posted.push({chunk: Array.from(chunk), buffer: chunk.buffer, message: number});
                    }
                }
                post(message, transfer);
            };
        }
    };

    Object.defineProperty(window, '__fake', {value: fake, enumerable: false});
    fake.globalsBefore = Object.getOwnPropertyNames(window);
})();
