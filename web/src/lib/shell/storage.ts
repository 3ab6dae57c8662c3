// The page's own records in the web view's local storage, one JSON text per key. Storage that is
// missing, full or refused behaves as if the record were absent; a failed write is dropped.

export const STORAGE_KEYS = {
  settings: 'korvane.settings',
  onboarding: 'korvane.onboarding',
  tour: 'korvane.tour',
  recentPlaces: 'korvane.recent-places',
  camera: 'korvane.camera',
} as const;

export type StorageKey = (typeof STORAGE_KEYS)[keyof typeof STORAGE_KEYS];

function storage(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

/** The record under a key, or null when it is absent, unreadable or not JSON. */
export function readRecord(key: StorageKey): unknown {
  try {
    const text = storage()?.getItem(key);
    return text == null ? null : (JSON.parse(text) as unknown);
  } catch {
    return null;
  }
}

/** Stores a record; answers whether it was written. */
export function writeRecord(key: StorageKey, value: unknown): boolean {
  const target = storage();
  if (!target) return false;
  try {
    target.setItem(key, JSON.stringify(value));
    return true;
  } catch {
    return false;
  }
}
