// Where a tour card sits next to its target.
import type { Side } from './cards';

export const CARD_WIDTH = 252;
const GAP = 14;
const TAIL_INSET = 16;

export interface Rect {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

export type Placement =
  | { kind: 'free' }
  | { kind: 'pointing'; side: Side; left: number; top: number; tail: number };

/**
 * Places a card `cardHeight` tall beside `target` (relative to a frame `frameWidth` by
 * `frameHeight`), on the preferred side unless it does not fit there; null target: free.
 */
export function placeCard(
  target: Rect | null,
  preferred: Side,
  cardHeight: number,
  frameWidth: number,
  frameHeight: number,
  edge: number,
): Placement {
  if (!target) return { kind: 'free' };
  let side = preferred;
  if (side === 'right' && target.right + GAP + CARD_WIDTH > frameWidth - edge) side = 'left';
  else if (side === 'left' && target.left - GAP - CARD_WIDTH < edge) side = 'right';
  const left = side === 'right' ? target.right + GAP : target.left - GAP - CARD_WIDTH;
  const centre = (target.top + target.bottom) / 2;
  const top = Math.min(Math.max(centre - cardHeight / 2, edge), Math.max(edge, frameHeight - edge - cardHeight));
  const tail = Math.min(Math.max(centre - top, TAIL_INSET), Math.max(TAIL_INSET, cardHeight - TAIL_INSET));
  return { kind: 'pointing', side, left, top, tail };
}
