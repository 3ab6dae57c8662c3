// The page's preferences and the formatting functions bound to them.
import { store } from '../store';
import { coordinateText, distanceText, speedText } from './format';
import { pageLocale } from './locale';
import { localPreferencesStorage, Preferences } from './preferences.svelte';

/** The page's one preferences record, loaded when the page script starts. */
export const preferences = new Preferences(localPreferencesStorage, pageLocale());

preferences.persist(() =>
  store.notify('Settings could not be saved on this computer.', 'Changes will last until Korvane closes.', 'warn'),
);

export function formatCoordinate(latitude: number, longitude: number): string {
  return coordinateText(latitude, longitude, preferences.coordinates);
}

export function formatSpeed(mps: number): string {
  return speedText(mps, preferences.speed);
}

export function formatDistance(metres: number): string {
  return distanceText(metres, preferences.distance);
}

export { formatDuration, formatPercent } from './format';
export { Preferences } from './preferences.svelte';
export type { PreferencesStorage } from './preferences.svelte';
export * from './record';
export { SETTINGS_PAGES, SETTINGS_PAGE_LABELS, type SettingsPage } from './pages';
