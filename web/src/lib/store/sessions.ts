// Pure rules for the open sessions the page knows of: merging envelopes by epoch and choosing the
// one the interface shows.
import type { LinkState, SessionEnvelope } from '../core/types';
import { EMPTY_ENVELOPE } from '../widgets/constants';

/** Open sessions by UDID, in the order the phones' sessions were added. */
export type Sessions = Readonly<Record<string, SessionEnvelope>>;

/**
 * Merges one envelope into the sessions. `highest` keeps the highest epoch merged per phone and is
 * updated in place; an envelope older than that is ignored (`merged` false), one of the same epoch
 * replaces the entry. An envelope without a phone empties the sessions when it is detached.
 */
export function mergeEnvelope(
  sessions: Sessions,
  highest: Map<string, number>,
  envelope: SessionEnvelope,
): { sessions: Sessions; merged: boolean } {
  const { udid } = envelope;
  if (udid === null) return { sessions: envelope.attached ? sessions : {}, merged: false };
  if (envelope.epoch < (highest.get(udid) ?? 0)) return { sessions, merged: false };
  highest.set(udid, envelope.epoch);
  if (envelope.attached) return { sessions: { ...sessions, [udid]: envelope }, merged: true };
  const { [udid]: _removed, ...rest } = sessions;
  return { sessions: rest, merged: true };
}

export function linkWord(envelope: SessionEnvelope | null | undefined): LinkState['link'] {
  return envelope?.state?.link.link ?? 'closed';
}

/**
 * The envelope the interface shows: the selected phone's when it is ready, else the first ready
 * one, else the selected phone's in any state, else the first, else the empty envelope.
 */
export function shownEnvelope(sessions: Sessions, selected: string | null): SessionEnvelope {
  const all = Object.values(sessions);
  const chosen = selected === null ? undefined : sessions[selected];
  if (linkWord(chosen) === 'ready') return chosen!;
  return all.find((envelope) => linkWord(envelope) === 'ready') ?? chosen ?? all[0] ?? EMPTY_ENVELOPE;
}

/** The session that needs the user first: a fault, else a retrying link, else the shown one. */
export function attentionEnvelope(sessions: Sessions, shown: SessionEnvelope): SessionEnvelope {
  const all = Object.values(sessions);
  return (
    all.find((envelope) => linkWord(envelope) === 'fault') ??
    all.find((envelope) => linkWord(envelope) === 'retrying') ??
    shown
  );
}
