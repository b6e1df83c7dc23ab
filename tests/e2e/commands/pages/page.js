'use strict';
// Shared by the test pages: a call settled into a JSON value, a call posted to
// the relay by hand, and one plan step.
window.e2e = (() => {
  const api = window.__VELMORA__;
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  // A deadline of nominally `ms`, stretched as the harness stretches its own.
  const limit = (ms) => ms * (window.__e2eTimeScale || 1);
  // Indirect eval: expressions a plan cannot carry as JSON (BigInt, cycles, deep nesting).
  const evaluate = (text) => (0, eval)(text);

  const jsonable = (value) => (value instanceof Error ? `${value.name}: ${value.message}` : value ?? null);
  const settle = (promise) => promise.then(
      (value) => ({ ok: true, value: jsonable(value) }),
      (error) => ({ ok: false, error: jsonable(error) }));

  let rawCalls = 0;
  // What invoke() does, with any message the page likes; the relay's reply is awaited.
  function raw(command, args, timeout = limit(60000)) {
    const id = `raw-${++rawCalls}`;
    return new Promise((resolve) => {
      const listen = (event) => {
        const data = event.data;
        if (event.source !== window || !data || data.__velmora__ !== 'reply' || data.id !== id) {
          return;
        }
        clearTimeout(timer);
        removeEventListener('message', listen);
        const reply = JSON.parse(data.reply);
        resolve(reply.ok ? { ok: true, value: reply.value } : { ok: false, error: reply.error });
      };
      const timer = setTimeout(() => {
        removeEventListener('message', listen);
        resolve({ ok: false, error: 'no reply', silent: true });
      }, timeout);
      addEventListener('message', listen);
      postMessage({ __velmora__: 'invoke', id, command, args }, '*');
    });
  }

  // A step is {push: path}, {raw: {command, args | argsJs}} or {call, args | js};
  // `summary` is a function text that shrinks a large result.
  async function step(s) {
    if ('push' in s) {
      history.pushState(null, '', s.push);
      return { pushed: location.pathname };
    }
    let result;
    try {
      if ('raw' in s) {
        result = await raw(s.raw.command, 'argsJs' in s.raw ? evaluate(s.raw.argsJs) : s.raw.args);
      } else {
        const hasArgs = 'args' in s || 'js' in s;
        const args = 'js' in s ? evaluate(s.js) : s.args;
        result = await settle(hasArgs ? api.invoke(s.call, args) : api.invoke(s.call));
      }
    } catch (error) {
      return { page_error: String(error) };
    }
    return s.summary ? evaluate(s.summary)(result) : result;
  }

  // The harness's __report sends with keepalive, which caps a body at 64 KiB.
  const report = (key, value) => fetch('/__report', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ key, value: value ?? null }),
  });

  return { api, sleep, limit, settle, raw, step, evaluate, report };
})();
