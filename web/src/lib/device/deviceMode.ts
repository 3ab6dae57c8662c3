// What changes when the device panel goes back to one phone.
import type { Sessions } from '../store/sessions';

/**
 * The session to keep when only one phone may play: the selected phone's, else the first open
 * one; `close` lists every other open session in order. `keep` is null when none is open.
 */
export function narrowToOne(sessions: Sessions, selected: string | null): { keep: string | null; close: string[] } {
  const open = Object.keys(sessions);
  const keep = selected !== null && open.includes(selected) ? selected : (open[0] ?? null);
  return { keep, close: open.filter((udid) => udid !== keep) };
}
