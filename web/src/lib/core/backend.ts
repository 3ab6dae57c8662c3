import type { ShellBridge } from './bridge';

/** What the command layer needs of whoever answers the page: a shell, or the preview core. */
export interface CoreBackend {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  /** Subscribes a handler that receives the payload alone. */
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
  pickFolder(title: string): Promise<string | null>;
  packSchemeUrl(path: string): string;
}

/** A backend over the shell's bridge object. */
export function shellBackend(bridge: ShellBridge): CoreBackend {
  return {
    invoke: (cmd, args) => bridge.invoke(cmd, args ?? {}),
    listen: (event, handler) => bridge.listen(event, (wrapped) => handler(wrapped.payload)),
    async pickFolder(title) {
      const picker = await import('./folderPicker');
      return picker.open(bridge, { directory: true, multiple: false, recursive: true, title });
    },
    packSchemeUrl: (path) => bridge.convertFileSrc(path, 'pack'),
  };
}
