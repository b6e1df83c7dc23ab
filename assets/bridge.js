(() => {
  'use strict';
  const pageApi = window.__VELMORA__;
  if (!pageApi || typeof pageApi.invoke !== 'function') {
    return;
  }
  if (window.top !== window || location.origin !== '__VL_APP_ORIGIN__') {
    return;
  }
  window.__VLDesktop__ = { native: true, platform: 'webkitgtk', version: 1 };
})();
