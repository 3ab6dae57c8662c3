import type { AppError } from './types';

/** Whether a value carries the three texts every error record needs. */
export function isAppError(value: unknown): value is AppError {
  if (typeof value !== 'object' || value === null) return false;
  const record = value as Record<string, unknown>;
  return (
    typeof record.kind === 'string' &&
    typeof record.message === 'string' &&
    typeof record.hint === 'string'
  );
}

/**
 * The error record to show for a failure that may be anything: a record from the core is used
 * unchanged, anything else (a rejection text, a script error) becomes the fallback record.
 */
export function asAppError(value: unknown, kind: string, message: string, hint: string): AppError {
  return isAppError(value) ? value : { kind, message, hint, transient: false };
}

/** The kind under which a rejected command is noted: its record's kind, else "ipc_rejected". */
export function rejectionKind(value: unknown): string {
  if (typeof value === 'object' && value !== null) {
    const kind = (value as Record<string, unknown>).kind;
    if (typeof kind === 'string') return kind;
  }
  return 'ipc_rejected';
}
