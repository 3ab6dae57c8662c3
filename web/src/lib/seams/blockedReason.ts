// Interim stand-in for the map points' sentence on why the phone cannot take a point or a route
// yet; replace by a re-export once the map view's own helper lands.
import type { PageStore } from '../store';

export function blockedReason(store: PageStore): string | null {
  if (store.attached && store.link.link === 'ready') return null;
  if (store.devices.length === 0) return 'Connect your iPhone with a cable first.';
  if (store.link.link === 'connecting' || store.link.link === 'retrying') return 'Your iPhone is still connecting.';
  if (store.link.link === 'fault' || store.link.link === 'blocked') return 'Your iPhone needs attention. Open Device to see why.';
  return 'Connect your iPhone in Device first.';
}
