import type { AppError } from '../core/types';

export type Tier = 'plain' | 'warn' | 'fault';

export interface Notice {
  id: number;
  message: string;
  hint: string;
  tier: Tier;
  persistent: boolean;
}

/** Passing notices kept on screen at once; persistent notices do not count. */
export const MAX_PASSING_NOTICES = 3;
/** How long a passing notice stays, in milliseconds. */
export const NOTICE_LIFETIME_MS = 7000;

/**
 * Adds a notice: an equal one (same message, hint and tier) makes way for it, and the oldest
 * passing notices go while more than the cap remain. Returns the new list.
 */
export function addNotice(notices: readonly Notice[], notice: Notice): Notice[] {
  const next = notices.filter(
    (other) => !(other.message === notice.message && other.hint === notice.hint && other.tier === notice.tier),
  );
  next.push(notice);
  let passing = next.filter((other) => !other.persistent).length;
  return next.filter((other) => {
    if (other.persistent || passing <= MAX_PASSING_NOTICES) return true;
    passing -= 1;
    return false;
  });
}

/** The tier a failure is shown at: transient failures pass as warnings, others stay as faults. */
export function tierOf(error: AppError): Tier {
  return error.transient ? 'warn' : 'fault';
}
