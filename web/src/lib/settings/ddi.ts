// Importing a disk-image folder the user already has: the folder picker, then `ddi_import`.
import { invokeCommand, pickFolder } from '../core';
import type { AppError } from '../core/types';

/** The disk-image folder the next connection uses, or why there is none. */
export interface DdiPath {
  path: string | null;
  reason: AppError | null;
}

export const DDI_PICKER_TITLE = 'Choose the Developer Disk Image folder';
/** The hint shown with a failed import, in place of the error's own. */
export const DDI_IMPORT_HINT = 'Choose the folder that contains the Restore folder.';

/** Asks for a folder and imports it; null when the user cancelled. Rejects as `ddi_import` does. */
export async function importDdiFolder(): Promise<DdiPath | null> {
  const path = await pickFolder(DDI_PICKER_TITLE);
  if (path === null) return null;
  return invokeCommand<DdiPath>('ddi_import', { path });
}
