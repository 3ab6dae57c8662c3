// Why the phone cannot take a point yet, in one sentence; null when it can.
import type { LinkState } from '../../core/types';

export function blockedReason(devicesListed: number, attached: boolean, link: LinkState): string | null {
  if (attached && link.link === 'ready') return null;
  if (devicesListed === 0) return 'Connect your iPhone with a cable first.';
  if (link.link === 'connecting' || link.link === 'retrying') return 'Your iPhone is still connecting.';
  if (link.link === 'fault' || link.link === 'blocked') return 'Your iPhone needs attention. Open Device to see why.';
  return 'Connect your iPhone in Device first.';
}
