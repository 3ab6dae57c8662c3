// The object a shell puts on the window before the page script runs (see korvane-bridge.js in
// src/shell). Both shells give the page the same object, so the page never knows which one it is in.

export interface FolderDialogOptions {
  directory: boolean;
  multiple: boolean;
  recursive: boolean;
  title: string;
}

export interface ShellEvent {
  event: string;
  payload: unknown;
}

export interface ShellBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: ShellEvent) => void): Promise<() => void>;
  convertFileSrc(path: string, scheme: string): string;
  openDialog(options: FolderDialogOptions): Promise<string | null>;
  shell: 'desktop' | 'browser';
}

declare global {
  interface Window {
    __KORVANE_SHELL__?: ShellBridge;
  }
}

/** The shell's bridge, or null when the page was opened outside a shell. */
export function findShellBridge(scope: Window | undefined = globalThis.window): ShellBridge | null {
  const bridge = scope?.__KORVANE_SHELL__;
  return bridge && typeof bridge.invoke === 'function' ? bridge : null;
}
