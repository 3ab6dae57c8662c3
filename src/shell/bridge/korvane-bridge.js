// The page's way to the Korvane core: defines window.__KORVANE_SHELL__ and nothing else.
// Both shells serve this script as "korvane-bridge.js". In the desktop window the calls go
// through the window's script-message handler "korvane" and events arrive through the
// delivery function under Symbol.for('korvane.shell.deliver'); in the browser shell both go
// over the WebSocket "/__bridge" of the page's own origin.
(() => {
  'use strict';

  const listeners = new Map(); // event name -> Set of handlers

  function deliver(event, payload) {
    const handlers = listeners.get(event);
    if (!handlers) return;
    for (const handler of [...handlers]) {
      try {
        handler({ event, payload });
      } catch (error) {
        console.error('korvane: an event handler failed', event, error);
      }
    }
  }

  // A reply is {ok: true, value} or {ok: false, error}; the error is the core's error record
  // or the rejection text, passed on as it is.
  function settle(reply) {
    if (reply.ok) return reply.value;
    throw reply.error;
  }

  function desktopTransport(handler) {
    return {
      kind: 'desktop',
      call(cmd, args) {
        return handler.postMessage(JSON.stringify({ cmd, args })).then((text) => settle(JSON.parse(text)));
      },
      fileUrl: (path, scheme) => `${scheme}://localhost/${encodeURIComponent(path)}`,
    };
  }

  // Retries of a connection that failed or was refused (another page still connected, for
  // a moment, while this one reloads), in milliseconds.
  const RECONNECT_DELAYS = [50, 100, 200, 400, 800, 1600, 3200];
  const LOST = 'The page lost its connection to Korvane. Reload the page, or start Korvane again.';
  const FRAMED = "Korvane's page works only in a tab of its own. Open the address Korvane printed in a new tab.";

  // The run's token: taken from the page's address once and then kept for this tab only
  // (session storage is scoped to the shell's own origin, port included), and taken out of the
  // address bar. It goes with the socket's upgrade and with pack requests, never in a cookie.
  function takeToken() {
    const KEY = 'korvane.token';
    const address = new URL(location.href);
    const given = address.searchParams.get('token');
    if (given) {
      try {
        sessionStorage.setItem(KEY, given);
      } catch {
        // Storage refused: this page still works until it is reloaded.
      }
      address.searchParams.delete('token');
      history.replaceState(history.state, '', address.pathname + address.search + address.hash);
      return given;
    }
    try {
      return sessionStorage.getItem(KEY) ?? '';
    } catch {
      return '';
    }
  }

  function browserTransport() {
    const token = encodeURIComponent(takeToken());
    const pending = new Map(); // id -> {resolve, reject}
    const unsent = [];
    let socket = null;
    let nextId = 1;
    let failures = 0;

    function connect() {
      const ws = new WebSocket(`${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/__bridge?token=${token}`);
      socket = ws;
      ws.onopen = () => {
        failures = 0;
        while (unsent.length) ws.send(unsent.shift());
      };
      ws.onmessage = (message) => {
        let data;
        try {
          data = JSON.parse(message.data);
        } catch {
          return;
        }
        if (typeof data.event === 'string') {
          deliver(data.event, data.payload);
          return;
        }
        if (typeof data.clipboard === 'number') {
          writeClipboard(ws, data.clipboard, data.text);
          return;
        }
        const waiting = pending.get(data.id);
        if (!waiting) return;
        pending.delete(data.id);
        if (data.ok) waiting.resolve(data.value);
        else waiting.reject(data.error);
      };
      ws.onclose = () => {
        if (socket !== ws) return;
        socket = null;
        for (const waiting of pending.values()) waiting.reject(LOST);
        pending.clear();
        if (failures < RECONNECT_DELAYS.length) setTimeout(connect, RECONNECT_DELAYS[failures++]);
        else for (const text of unsent.splice(0)) rejectUnsent(text);
      };
    }

    // The core asks the page to copy a text (the browser's clipboard is the page's to write)
    // and waits for the word on whether that worked.
    function writeClipboard(ws, id, text) {
      const answer = (ok) => {
        if (ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify({ clipboard: id, ok }));
      };
      if (!navigator.clipboard || typeof navigator.clipboard.writeText !== 'function') return answer(false);
      navigator.clipboard.writeText(String(text)).then(() => answer(true), () => answer(false));
    }

    function rejectUnsent(text) {
      const waiting = pending.get(JSON.parse(text).id);
      if (waiting) waiting.reject(LOST);
    }

    connect();
    return {
      kind: 'browser',
      call(cmd, args) {
        const id = nextId++;
        const text = JSON.stringify({ id, cmd, args });
        return new Promise((resolve, reject) => {
          pending.set(id, { resolve, reject });
          if (socket && socket.readyState === WebSocket.OPEN) socket.send(text);
          else if (socket || failures < RECONNECT_DELAYS.length) unsent.push(text);
          else {
            pending.delete(id);
            reject(LOST);
          }
        });
      },
      // The page adds a tile's coordinates to this address, so the token goes in its path.
      fileUrl: (path, scheme) => `${location.origin}/${scheme}/~${token}/${encodeURIComponent(path)}`,
    };
  }

  // A page framed by another can be steered under an overlay: inside a frame the page neither
  // takes the token nor connects.
  function framedTransport() {
    return {
      kind: 'browser',
      call: () => Promise.reject(FRAMED),
      fileUrl: (path, scheme) => `${location.origin}/${scheme}/${encodeURIComponent(path)}`,
    };
  }

  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.korvane;
  const transport = handler ? desktopTransport(handler) : window.top === window.self ? browserTransport() : framedTransport();

  const shell = {
    shell: transport.kind,
    invoke: (cmd, args) => transport.call(cmd, args ?? {}),
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      const entry = (e) => handler(e);
      listeners.get(event).add(entry);
      return Promise.resolve(() => {
        const handlers = listeners.get(event);
        if (handlers) handlers.delete(entry);
      });
    },
    convertFileSrc: (path, scheme) => transport.fileUrl(path, scheme ?? 'pack'),
    openDialog: (options) => transport.call('shell:open_dialog', options ?? {}),
  };
  Object.defineProperty(shell, Symbol.for('korvane.shell.deliver'), { value: deliver });
  Object.defineProperty(window, '__KORVANE_SHELL__', { value: Object.freeze(shell), enumerable: true });
})();
