// Loaded on first use only: opening the folder dialog is rare, so it stays out of the page script.
import type { FolderDialogOptions, ShellBridge } from './bridge';

export function open(bridge: ShellBridge, options: FolderDialogOptions): Promise<string | null> {
  return bridge.openDialog(Object.freeze({ ...options }));
}
