/*
 * Holds the page half of the command bridge as two script templates. The main-world script defines
 * the frozen window.__VELMORA__. Its invoke keeps each call's resolve and reject in `pending`
 * under an increasing id and posts an 'invoke' message to its own window. The isolated-world relay
 * forwards that message to the native `velmora` handler and posts the answer back as a 'reply',
 * which the main-world listener matches by id, parses, and uses to resolve or reject. Channels
 * register under a random UUID, serialise as {__VELMORA_CHANNEL__: id}, and receive batches
 * through __deliver as [id, kind, payload] entries, where kind 'b' means base64 bytes delivered as
 * an ArrayBuffer.
 */
#pragma once

#include <string>

namespace velmora::linux_shell {

// The two scripts with the command-permission refusal filled in.
std::string page_api_script();
// The relay uses event.source to tell calls apart: a message posted by another frame is answered
// by that frame with a refusal and never reaches the handler. A handler rejection becomes an {ok:
// false} envelope, so the page's promise always settles.
std::string relay_script();

// The main world's page API, in every frame: window.__VELMORA__ with invoke()
// and Channel. Calls travel to the isolated relay by window.postMessage; the
// relay accepts only messages the top window posted to itself, and a frame's
// own calls are refused as the command permissions refuse.
inline constexpr char page_api_script_template[] = R"JS((() => {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__VELMORA__')) {
    return;
  }
  const aclRefusal = __ACL_REFUSAL__;
  const inTopFrame = window.top === window;
  const pending = new Map();
  const channels = new Map();
  let nextCall = 1;
  const postToRelay = window.postMessage.bind(window);
  const newChannelId = () => crypto.randomUUID();

  window.addEventListener('message', (event) => {
    const data = event.data;
    if (event.source !== window || !data || data.__velmora__ !== 'reply') {
      return;
    }
    const call = pending.get(data.id);
    if (!call) {
      return;
    }
    pending.delete(data.id);
    let reply;
    try {
      reply = JSON.parse(data.reply);
    } catch (error) {
      call.reject(String(error));
      return;
    }
    if (reply.ok) {
      call.resolve(reply.value);
    } else {
      call.reject(reply.error);
    }
  });

  class Channel {
    #id = newChannelId();
    constructor() {
      this.onmessage = () => {};
      channels.set(this.#id, this);
    }
    get id() {
      return this.#id;
    }
    toJSON() {
      return { __VELMORA_CHANNEL__: this.#id };
    }
  }

  function invoke(command, args = {}) {
    if (!inTopFrame) {
      return Promise.reject(aclRefusal(command));
    }
    return new Promise((resolve, reject) => {
      let text;
      try {
        text = JSON.stringify(args === undefined ? {} : args);
      } catch (error) {
        reject(String(error));
        return;
      }
      const id = nextCall++;
      pending.set(id, { resolve, reject });
      postToRelay({ __velmora__: 'invoke', id, command: String(command), args: text }, '*');
    });
  }

  const fromBase64 = (text) =>
    Uint8Array.fromBase64 ? Uint8Array.fromBase64(text)
                          : Uint8Array.from(atob(text), (c) => c.charCodeAt(0));

  function deliver(messages) {
    for (const [id, kind, payload] of messages) {
      const channel = channels.get(id);
      if (!channel) {
        continue;
      }
      try {
        channel.onmessage(kind === 'b' ? fromBase64(payload).buffer : payload);
      } catch (error) {
        queueMicrotask(() => { throw error; });
      }
    }
  }

  Object.defineProperty(window, '__VELMORA__', {
    value: Object.freeze({ invoke, Channel, __deliver: deliver }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
})();
)JS";

// Runs in the isolated world, top frame only, where the native handler lives.
inline constexpr char relay_script_template[] = R"JS((() => {
  'use strict';
  const aclRefusal = __ACL_REFUSAL__;
  const handler = window.webkit.messageHandlers.velmora;
  window.addEventListener('message', async (event) => {
    const data = event.data;
    if (!data || data.__velmora__ !== 'invoke') {
      return;
    }
    if (event.source !== window) {
      // Another frame's call: refused, as the command permissions refuse.
      const refusal = { ok: false, error: aclRefusal(data.command) };
      if (event.source) {
        event.source.postMessage({ __velmora__: 'reply', id: data.id, reply: JSON.stringify(refusal) }, '*');
      }
      return;
    }
    let reply;
    try {
      reply = await handler.postMessage(
          JSON.stringify({ command: data.command, args: data.args }));
    } catch (error) {
      reply = JSON.stringify({ ok: false, error: String(error && error.message || error) });
    }
    window.postMessage({ __velmora__: 'reply', id: data.id, reply }, '*');
  });
})();
)JS";

}  // namespace velmora::linux_shell
