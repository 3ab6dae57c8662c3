import { asAppError, invokeCommand } from '../core';
import type { AppError } from '../core/types';

/** Asks the phone to show its Developer Mode setting; answers the failure, or null on success. */
export async function revealDeveloperMode(udid: string): Promise<AppError | null> {
  try {
    await invokeCommand('developer_mode_reveal', { udid });
    return null;
  } catch (error) {
    return asAppError(
      error,
      'developer_mode_reveal_failed',
      "The iPhone couldn't show the Developer Mode setting.",
      'Unlock the iPhone, then try again.',
    );
  }
}
