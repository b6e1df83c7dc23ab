'use strict';
// The top page: what the page API looks like here, and a slow call in flight
// while the frames below try to call and to forge answers.
(async () => {
  if (location.pathname === '/en-us/signin') {
    location.href = '/en-us/dashboard/frames';
    return;
  }
  const seen = {
    api: typeof window.__VELMORA__,
    handler: typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velmora),
  };
  const slow = e2e.settle(e2e.api.invoke('paste_dictation', { jobId: 'slow' }));
  for (const src of ['/frame.html?kind=same-origin', 'https://js.stripe.com/frame.html?kind=cross-origin']) {
    const frame = document.createElement('iframe');
    frame.src = src;
    document.documentElement.append(frame);
  }
  seen.slow = await slow;
  seen.settled_at = Date.now();
  await e2e.report('top', seen);
})().catch((error) => e2e.report('page-error', { message: String(error) }));
