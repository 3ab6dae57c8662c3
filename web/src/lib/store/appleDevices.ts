import type { AppError } from '../core/types';
import type { AppleDevicesOutcome } from './pageStore.svelte';

/** What an Apple Devices installation's answer tells the user, in place of the device list's error. */
const OUTCOME_TEXTS: Readonly<Record<AppleDevicesOutcome, { message: string; hint: string }>> = {
  installed: { message: 'Apple Devices is installed.', hint: 'Restart Windows, then open Korvane again.' },
  restart: {
    message: 'Windows needs to restart before Apple Devices can install.',
    hint: 'Restart Windows, then press Install Apple Devices again.',
  },
  store: { message: 'Apple Devices is open in the Microsoft Store.', hint: 'Install it there, then restart Windows.' },
};

/** The device-list failure to show: the installation's outcome when there is one, else the error. */
export function deviceListProblem(
  error: AppError,
  outcome: AppleDevicesOutcome | null,
): { message: string; hint: string } {
  return outcome ? OUTCOME_TEXTS[outcome] : error;
}
