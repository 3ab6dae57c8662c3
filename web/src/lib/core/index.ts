// The page's one way to the core: the shell's bridge when there is one, else the preview core.
import { shellBackend } from './backend';
import { findShellBridge } from './bridge';
import { createCommandLayer } from './commands';
import { previewBackend } from './preview/previewCore';

const bridge = findShellBridge();

/** True when the page runs inside one of the shells; always true inside the application. */
export const inDesktopShell = bridge !== null;

const layer = createCommandLayer(
  bridge ? shellBackend(bridge) : previewBackend(new URLSearchParams(globalThis.location?.search ?? '')),
  inDesktopShell,
);

export const { invokeCommand, listenEvent, noteRejection, pickFolder, packSchemeUrl, installErrorNotes } = layer;
export type { CommandLayer, Unlisten } from './commands';
export { asAppError, isAppError } from './errors';
export type * from './types';
