// Interim stand-in for the page's preferences and formatters until the settings sheet lands: the
// same names and defaults, kept in memory only. Replace the body of this module by re-exports of
// the real preferences module; its users import from here alone.
import type { Completion, TravelMode } from '../core/types';

export type DeviceMode = 'one' | 'multiple';

class Preferences {
  distance: 'metric' | 'imperial' = $state('metric');
  speed: 'kmh' | 'mph' | 'mps' = $state('kmh');
  coordinates: 'decimal' | 'dms' = $state('decimal');
  profile: TravelMode = $state('driving');
  speeds: Record<TravelMode, number> = $state({ walking: 1.4, cycling: 4.7, driving: 13.4 });
  jitter = $state(true);
  completion: Completion = $state('stay_at_end');
  deviceMode: DeviceMode = $state('one');
}

export const preferences = new Preferences();

export function formatCoordinate(latitude: number, longitude: number): string {
  return `${latitude.toFixed(5)}, ${longitude.toFixed(5)}`;
}

export function formatSpeed(mps: number): string {
  if (preferences.speed === 'mph') return `${(mps * 2.23694).toFixed(1)} mph`;
  if (preferences.speed === 'mps') return `${mps.toFixed(1)} m/s`;
  return `${(mps * 3.6).toFixed(1)} km/h`;
}

export function formatDistance(metres: number): string {
  if (preferences.distance === 'imperial') {
    const feet = Math.round(metres * 3.28084);
    return feet < 1000 ? `${feet} ft` : `${(metres / 1609.344).toFixed(2)} mi`;
  }
  const whole = Math.round(metres);
  return whole < 1000 ? `${whole} m` : `${(metres / 1000).toFixed(2)} km`;
}

export function formatDuration(seconds: number): string {
  const total = Math.max(0, Math.floor(seconds));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = String(total % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${s}` : `${m}:${s}`;
}

export function formatPercent(fraction: number): string {
  return `${Math.round(Math.min(1, Math.max(0, fraction)) * 100)}%`;
}
