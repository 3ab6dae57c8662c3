import type { AppError } from '../core/types';

/** When the first status line shows, in milliseconds after mount. */
export const FIRST_LINE_MS = 3000;
/** How long each status line stays before the next, in milliseconds. */
export const LINE_EVERY_MS = 2400;
/** When a start that has not become ready counts as failed, in milliseconds after mount. */
export const STARTUP_TIMEOUT_MS = 10000;

export const STATUS_LINES = ['Working on it…', 'Almost done…', 'Getting it ready…'] as const;

export const STARTUP_TIMEOUT: AppError = {
  kind: 'startup_timeout',
  message: 'Korvane is taking longer than usual to start.',
  hint: 'Check your connection, then reopen the app. If it keeps happening, contact support with this code.',
  transient: false,
};
