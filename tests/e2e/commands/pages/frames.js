'use strict';
// The top page: what the page API looks like here, and slow calls in flight
// while the frames below try to call and to forge answers.
(async () => {
  if (location.pathname === '/en-us/signin') {
    location.href = '/en-us/dashboard/frames';
    return;
  }
  const seen = {
    api: typeof window.__VELMORA__,
    handler: typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velmora),
    slow: [],
    forged_while_pending: [],
  };
  // Each frame says when it has forged its answers.
  let pending = false;
  const forged = new Set();
  addEventListener('message', (event) => {
    if (event.data && event.data.e2e_forged) {
      forged.add(event.data.e2e_forged);
      if (pending) {
        seen.forged_while_pending.push(event.data.e2e_forged);
      }
    }
  });
  const slowCall = () => e2e.settle(e2e.api.invoke('paste_dictation', { jobId: 'slow' }));
  pending = true;
  let slow = slowCall();
  const frames = [];
  for (const src of ['/frame.html?kind=same-origin', 'https://js.stripe.com/frame.html?kind=cross-origin']) {
    const frame = document.createElement('iframe');
    frame.src = src;
    document.documentElement.append(frame);
    frames.push(frame);
  }
  // One slow call after the other, however long the frames take: the next one
  // starts before any other message can be handled, so one is always pending.
  for (;;) {
    seen.slow.push(await slow);
    if (forged.size === frames.length) {
      break;
    }
    slow = slowCall();
  }
  pending = false;
  for (const frame of frames) {
    frame.contentWindow.postMessage({ e2e_finish: true }, '*');
  }
  await e2e.report('top', seen);
})().catch((error) => e2e.report('page-error', { message: String(error) }));
