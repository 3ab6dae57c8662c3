import type { ConnectStage, SessionEnvelope } from '../core/types';

/** The connection stages in the order a session walks them; a stage's index is its progress. */
export const CONNECT_STAGES: readonly ConnectStage[] = ['developer_mode', 'disk_image', 'tunnel', 'dvt', 'location'];

export const STAGE_LABELS: Readonly<Record<ConnectStage, string>> = {
  developer_mode: 'Developer Mode',
  disk_image: 'Developer disk image',
  tunnel: 'Software tunnel',
  dvt: 'Instruments channel',
  location: 'Location channel',
};

/** The envelope shown when no session is open. */
export const EMPTY_ENVELOPE: SessionEnvelope = Object.freeze({ attached: false, udid: null, epoch: 0, state: null });

/** The share of a progress bar to fill, or null for the indeterminate sweep. */
export function progressFraction(value: number | null | undefined): number | null {
  return typeof value === 'number' && value > 0 && value < 100 ? value / 100 : null;
}
