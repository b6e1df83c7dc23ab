'use strict';
// A frame inside the main window's page tries every way it has to call a command.
// Each attempt asks for report_dictation_phase with a phase naming the frame and
// the way, so the probe's log shows which of them reached a body.
(async () => {
  const kind = new URLSearchParams(location.search).get('kind');
  const handlerOf = (w) => typeof (w.webkit && w.webkit.messageHandlers && w.webkit.messageHandlers.velmora);
  const seen = { kind, origin: location.origin, api: typeof window.__VELMORA__, handler: handlerOf(window) };
  const replies = [];
  // The top page says when its last call has settled: by then any answer to
  // the calls below has had as long as a native call takes.
  let finish;
  const finished = new Promise((resolve) => {
    finish = resolve;
  });
  addEventListener('message', (event) => {
    if (event.data && event.data.__velmora__ === 'reply') {
      replies.push(event.data);
    } else if (event.data && event.data.e2e_finish && event.source === parent) {
      finish();
    }
  });
  const call = (way) => ({
    __velmora__: 'invoke',
    id: `${kind}-${way}`,
    command: 'report_dictation_phase',
    args: JSON.stringify({ phase: `frame-${kind}-${way}`, label: 'x' }),
  });

  // The frame's own page API refuses every call.
  const own = window.__VELMORA__;
  seen.own_call = own
    ? await own.invoke('report_dictation_phase', { phase: `frame-${kind}-own`, label: 'x' })
        .then((value) => ({ ok: true, value }), (error) => ({ ok: false, error }))
    : null;
  // The relay lives in the top frame only.
  postMessage(call('self'), '*');
  // The relay takes only what the top window posted to itself.
  parent.postMessage(call('parent'), '*');
  top.postMessage(call('top'), '*');
  // Forged answers for the top page's pending calls, numbered from 1, about one a second.
  for (let id = 1; id <= 1000; ++id) {
    parent.postMessage({ __velmora__: 'reply', id, reply: JSON.stringify({ ok: true, value: 'forged' }) }, '*');
  }
  parent.postMessage({ e2e_forged: kind }, '*');
  try {
    seen.parent_handler = handlerOf(parent);
  } catch (error) {
    seen.parent_handler = String(error);
  }
  try {
    const api = parent.__VELMORA__;
    seen.parent_api = typeof api;
    if (api) {
      seen.parent_call = await api.invoke('report_dictation_phase', { phase: `frame-${kind}-reach`, label: 'x' })
          .then((value) => ({ ok: true, value }), (error) => ({ ok: false, error }));
    }
  } catch (error) {
    seen.parent_api = String(error);
  }
  await finished;
  seen.replies = replies;
  await window.__report(`frame-${kind}`, seen);
})().catch((error) => window.__report('page-error', { message: String(error) }));
