import type { LinkState } from '../core/types';
import { CONNECT_STAGES } from '../widgets/constants';

/** How far a link got: the connecting stage's index, every stage when ready, else -1. */
export function reachedStage(link: LinkState): number {
  if (link.link === 'connecting') return CONNECT_STAGES.indexOf(link.stage);
  return link.link === 'ready' ? CONNECT_STAGES.length : -1;
}
