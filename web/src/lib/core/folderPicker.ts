// Loaded on first use only: opening the folder dialog is rare, so it stays out of the page script.
import { mount, unmount } from 'svelte';
import type { FolderDialogOptions, ShellBridge } from './bridge';
import FolderPathDialog from './FolderPathDialog.svelte';

/**
 * The chosen folder, or null when the user cancelled. A web browser has no folder dialog for the
 * page: when the browser shell refuses one, the user types the path instead.
 */
export async function open(bridge: ShellBridge, options: FolderDialogOptions): Promise<string | null> {
  try {
    return await bridge.openDialog(Object.freeze({ ...options }));
  } catch (error) {
    if (bridge.shell !== 'browser' || typeof error !== 'string') throw error;
    return askForPath(options.title);
  }
}

/** Shows the typed-path dialog until the user chooses or cancels. */
export function askForPath(title: string, target: HTMLElement = document.body): Promise<string | null> {
  return new Promise((resolve) => {
    const dialog = mount(FolderPathDialog, {
      target,
      props: {
        title,
        onclose: (path: string | null) => {
          queueMicrotask(() => unmount(dialog));
          resolve(path);
        },
      },
    });
  });
}
