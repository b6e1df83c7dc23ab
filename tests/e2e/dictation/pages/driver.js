'use strict';
// Every app page of the dictation tests. The sign-in page the program starts on
// moves on to the dashboard, where the dictation commands are allowed. A
// dashboard page reports, in order, what reaches it (the program's
// vl-desktop-dictation events, key presses, focus changes), answers the
// program's events with report_dictation_phase when told to, and carries out
// the commands the test queues for it.
(() => {
  if (location.pathname === '/en-us/signin') {
    location.replace('/en-us/dashboard');
    return;
  }
  const api = window.__VELMORA__;
  const id = Math.random().toString(36).slice(2);
  const wall = () => performance.timeOrigin + performance.now();
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  // One report at a time: the stand-in then receives them in the order made,
  // so a test that sees one has seen all that came before it.
  let seq = 0;
  let sending = Promise.resolve();
  function report(key, value) {
    const body = JSON.stringify({ key, value: Object.assign({ id, seq: ++seq }, value) });
    sending = sending.then(() => fetch('/__report', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body,
    })).catch(() => {});
    return sending;
  }

  const plain = (error) => (error instanceof Error ? `${error.name}: ${error.message}` : error ?? null);
  function invoke(command, args, hasArgs) {
    let call;
    try {
      call = hasArgs ? api.invoke(command, args) : api.invoke(command);
    } catch (error) {
      return Promise.resolve({ ok: false, thrown: plain(error) });
    }
    return call.then((value) => ({ ok: true, value: value ?? null }),
                     (error) => ({ ok: false, error: plain(error) }));
  }

  // state of the program's event -> the report_dictation_phase arguments that
  // answer it, or {go: url} to leave the page at once.
  const answers = {};
  // The benchmark's arrival times of "pressed" (wall clock, ms), while one runs.
  let arrivals = null;

  addEventListener('vl-desktop-dictation', (event) => {
    const at = wall();
    const state = event.detail && event.detail.state;
    // While the benchmark runs, only the time is kept: a report per event would
    // add work of the test's own to what is measured.
    const quiet = arrivals !== null;
    if (quiet && state === 'pressed') {
      arrivals.push(at);
    }
    if (!quiet) {
      report('event', { kind: 'dictation', state, detail: event.detail ?? null });
    }
    const answer = answers[state];
    if (answer && answer.go) {
      location.href = answer.go;
    } else if (answer) {
      invoke('report_dictation_phase', answer, true).then((result) => quiet || report('answered', { state, result }));
    }
  });
  addEventListener('keydown', (event) => {
    event.preventDefault();
    report('event', {
      kind: 'key', code: event.code, ctrl: event.ctrlKey, shift: event.shiftKey, alt: event.altKey,
      repeat: event.repeat,
    });
  }, true);
  addEventListener('focus', () => report('focus', { focused: true }));
  addEventListener('blur', () => report('focus', { focused: false }));

  const actions = {
    invoke: async (c) => {
      const began = performance.now();
      const result = await invoke(c.command, 'argsJs' in c ? (0, eval)(c.argsJs) : c.args, 'args' in c || 'argsJs' in c);
      return { result, ms: performance.now() - began };
    },
    // Starts the call and answers at once; its outcome is reported as 'invoked'.
    startInvoke: (c) => {
      invoke(c.command, c.args, true).then((result) => report('invoked', { token: c.token, result }));
      return {};
    },
    answer: (c) => {
      for (const [state, args] of Object.entries(c.answers)) {
        if (args) {
          answers[state] = args;
        } else {
          delete answers[state];
        }
      }
      return {};
    },
    go: (c) => {
      location.href = c.url;
      return {};
    },
    ping: () => ({ href: location.href, focused: document.hasFocus() }),
    benchStart: () => {
      arrivals = [];
      return { clock_step_ms: clockStep(), offset: wallOffset() };
    },
    benchPeek: () => ({ count: arrivals ? arrivals.length : 0 }),
    benchEnd: () => {
      const taken = arrivals;
      arrivals = null;
      return { arrivals: taken, offset: wallOffset() };
    },
  };

  // How far wall() runs ahead of the system's wall clock: Date.now() counts
  // whole milliseconds of it, so just after it ticks the system clock is
  // within a few microseconds of that whole millisecond. Answers {at, ms}.
  function wallOffset() {
    let best = Infinity;
    let at = 0;
    for (let i = 0; i < 20; ++i) {
      const before = Date.now();
      let tick = Date.now();
      while (tick === before) {
        tick = Date.now();
      }
      const now = wall();
      if (now - tick < best) {
        best = now - tick;
        at = now;
      }
    }
    return { at, ms: best };
  }

  function clockStep() {
    let smallest = Infinity;
    for (let i = 0; i < 20; ++i) {
      const first = performance.now();
      let next = performance.now();
      while (next === first) {
        next = performance.now();
      }
      smallest = Math.min(smallest, next - first);
    }
    return smallest;
  }

  async function poll() {
    for (;;) {
      let command = null;
      try {
        const answer = await fetch(`/e2e/next?page=${id}`, { cache: 'no-store' });
        command = await answer.json();
      } catch (error) {
        command = null;
      }
      if (!command) {
        await sleep(40);
        continue;
      }
      let outcome;
      try {
        outcome = await actions[command.do](command);
      } catch (error) {
        outcome = { driver_error: plain(error) };
      }
      report('done', Object.assign({ token: command.token }, outcome));
    }
  }

  report('loaded', { href: location.href, focused: document.hasFocus() });
  poll();
})();
