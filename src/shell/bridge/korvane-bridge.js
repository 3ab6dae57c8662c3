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

  function browserTransport() {
    const pending = new Map(); // id -> {resolve, reject}
    const unsent = [];
    let socket = null;
    let nextId = 1;
    let failures = 0;

    function connect() {
      const ws = new WebSocket(`${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/__bridge`);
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
      fileUrl: (path, scheme) => `${location.origin}/${scheme}/${encodeURIComponent(path)}`,
    };
  }

  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.korvane;
  const transport = handler ? desktopTransport(handler) : browserTransport();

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
