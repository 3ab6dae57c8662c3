// Unit defaults from the user's locale: the three countries that measure roads in miles get
// imperial distances and mph, everyone else metric and km/h.
import type { DistanceUnit, SpeedUnit } from './record';

const MILE_REGIONS = new Set(['US', 'LR', 'MM']);

/**
 * The region of a language tag, expanded to its likely full form when the tag names none; null when
 * none can be found. A tag that names its region is read as it stands: expanding loads the engine's
 * likely-subtag tables, a pause of some 20 ms while the page starts.
 */
export function regionOf(tag: string | undefined): string | null {
  if (!tag) return null;
  try {
    const locale = new Intl.Locale(tag);
    return locale.region ?? locale.maximize().region ?? null;
  } catch {
    return null;
  }
}

/** The web view's language, or the default date-time locale when it has none. */
export function pageLocale(): string | undefined {
  const language = globalThis.navigator?.language;
  if (language) return language;
  try {
    return Intl.DateTimeFormat().resolvedOptions().locale;
  } catch {
    return undefined;
  }
}

export function unitDefaults(tag: string | undefined): { distance: DistanceUnit; speed: SpeedUnit } {
  const region = regionOf(tag);
  return region !== null && MILE_REGIONS.has(region)
    ? { distance: 'imperial', speed: 'mph' }
    : { distance: 'metric', speed: 'kmh' };
}
