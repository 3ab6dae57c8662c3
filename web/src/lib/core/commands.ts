import type { CoreBackend } from './backend';
import { rejectionKind } from './errors';
import type { EventName, EventPayloads } from './types';

/** Script errors of the page noted to the core per page load; later ones are dropped. */
export const MAX_ERROR_NOTES = 20;

export type Unlisten = () => void;

export interface CommandLayer {
  /** Calls a core command; a rejection is noted to the core's diagnostics, then rethrown as is. */
  invokeCommand<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  /** Subscribes to a core event; the handler receives the payload alone. */
  listenEvent<E extends EventName>(event: E, handler: (payload: EventPayloads[E]) => void): Promise<Unlisten>;
  /** Notes a rejected command to the core's diagnostics, best effort. */
  noteRejection(cmd: string, error: unknown): void;
  /** Lets the user choose one folder; null when the dialog was cancelled. */
  pickFolder(title: string): Promise<string | null>;
  /** The URL of an absolute file path under the core's "pack" scheme. */
  packSchemeUrl(path: string): string;
  /** Notes the page's own script errors (never their text) to the core, up to the cap. */
  installErrorNotes(target: Window): void;
}

export function createCommandLayer(backend: CoreBackend, inShell: boolean): CommandLayer {
  let errorNotes = 0;

  function noteRejection(cmd: string, error: unknown): void {
    // A failing diagnostics command must never produce another note.
    if (cmd.startsWith('diagnostics_')) return;
    backend.invoke('diagnostics_note', { kind: rejectionKind(error) }).catch(() => {});
  }

  async function invokeCommand<T>(cmd: string, args?: Record<string, unknown>): Promise<T> {
    try {
      return (await backend.invoke(cmd, args)) as T;
    } catch (error) {
      noteRejection(cmd, error);
      throw error;
    }
  }

  function installErrorNotes(target: Window): void {
    if (!inShell) return;
    const note = () => {
      if (errorNotes >= MAX_ERROR_NOTES) return;
      errorNotes += 1;
      invokeCommand('diagnostics_note', { kind: 'webview_error' }).catch(() => {});
    };
    target.addEventListener('error', note);
    target.addEventListener('unhandledrejection', note);
  }

  return {
    invokeCommand,
    listenEvent: (event, handler) => backend.listen(event, handler as (payload: unknown) => void),
    noteRejection,
    pickFolder: (title) => backend.pickFolder(title),
    packSchemeUrl: (path) => backend.packSchemeUrl(path),
    installErrorNotes,
  };
}
