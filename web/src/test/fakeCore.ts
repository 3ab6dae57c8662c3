// A scripted core for unit tests: answers commands from a table, records every call, and lets a
// test send events to whoever subscribed.
import type { CoreBackend } from '../lib/core/backend';

export type Answer = unknown | ((args: Record<string, unknown>) => unknown);

export interface FakeCore extends CoreBackend {
  calls: { cmd: string; args: Record<string, unknown> | undefined }[];
  subscriptions: string[];
  /** The folder the next folder dialog answers; null cancels it. */
  folder: string | null;
  /** The titles of the folder dialogs opened. */
  dialogs: string[];
  emit(event: string, payload: unknown): void;
  answer(cmd: string, answer: Answer): void;
  reject(cmd: string, error: unknown): void;
}

export function fakeCore(answers: Record<string, Answer> = {}): FakeCore {
  const table = new Map<string, { answer?: Answer; error?: unknown; rejects: boolean }>(
    Object.entries(answers).map(([cmd, answer]) => [cmd, { answer, rejects: false }]),
  );
  const handlers = new Map<string, ((payload: unknown) => void)[]>();
  const core: FakeCore = {
    calls: [],
    subscriptions: [],
    folder: null,
    dialogs: [],
    async invoke(cmd, args) {
      core.calls.push({ cmd, args });
      const row = table.get(cmd);
      if (!row) throw `Command ${cmd} not found`;
      if (row.rejects) throw row.error;
      return typeof row.answer === 'function' ? (row.answer as (a: Record<string, unknown>) => unknown)(args ?? {}) : row.answer;
    },
    async listen(event, handler) {
      core.subscriptions.push(event);
      handlers.set(event, [...(handlers.get(event) ?? []), handler]);
      return () => handlers.set(event, (handlers.get(event) ?? []).filter((other) => other !== handler));
    },
    pickFolder: async (title) => {
      core.dialogs.push(title);
      return core.folder;
    },
    packSchemeUrl: (path) => `pack://localhost/${encodeURIComponent(path)}`,
    emit(event, payload) {
      for (const handler of handlers.get(event) ?? []) handler(payload);
    },
    answer(cmd, answer) {
      table.set(cmd, { answer, rejects: false });
    },
    reject(cmd, error) {
      table.set(cmd, { error, rejects: true });
    },
  };
  return core;
}

/** Lets pending promise callbacks run. */
export async function settle(rounds = 10): Promise<void> {
  for (let i = 0; i < rounds; i += 1) await Promise.resolve();
}
