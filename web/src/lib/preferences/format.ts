// Display formatting of the core's units (metres, metres per second, decimal degrees, seconds) in
// the units the user chose. Each function takes the unit explicitly; `index.ts` binds them to the
// current preferences.
import type { CoordinateStyle, DistanceUnit, SpeedUnit } from './record';

const NO_VALUE = '—';
const FEET_PER_METRE = 3.28084;
const METRES_PER_MILE = 1609.344;
const MPH_PER_MPS = 2.23694;
const KMH_PER_MPS = 3.6;
const TENTHS_PER_DEGREE = 36_000;

/** One axis as degrees, minutes and seconds; the rounding to tenths of a second carries upwards. */
function dmsAxis(value: number, degreeDigits: number, positive: string, negative: string): string {
  const tenths = Math.round(Math.abs(value) * TENTHS_PER_DEGREE);
  const degrees = Math.floor(tenths / TENTHS_PER_DEGREE);
  const minutes = Math.floor((tenths % TENTHS_PER_DEGREE) / 600);
  const seconds = (tenths % 600) / 10;
  const hemisphere = value < 0 ? negative : positive;
  return (
    `${String(degrees).padStart(degreeDigits, '0')}°${String(minutes).padStart(2, '0')}'` +
    `${seconds.toFixed(1).padStart(4, '0')}"${hemisphere}`
  );
}

export function coordinateText(latitude: number, longitude: number, style: CoordinateStyle): string {
  if (!Number.isFinite(latitude) || !Number.isFinite(longitude)) return NO_VALUE;
  if (style === 'dms') return `${dmsAxis(latitude, 2, 'N', 'S')}, ${dmsAxis(longitude, 3, 'E', 'W')}`;
  return `${latitude.toFixed(5)}, ${longitude.toFixed(5)}`;
}

export function speedText(mps: number, unit: SpeedUnit): string {
  if (!Number.isFinite(mps)) return NO_VALUE;
  if (unit === 'mph') return `${(mps * MPH_PER_MPS).toFixed(1)} mph`;
  if (unit === 'mps') return `${mps.toFixed(1)} m/s`;
  return `${(mps * KMH_PER_MPS).toFixed(1)} km/h`;
}

export function distanceText(metres: number, unit: DistanceUnit): string {
  if (!Number.isFinite(metres)) return NO_VALUE;
  if (unit === 'imperial') {
    const feet = metres * FEET_PER_METRE;
    return feet < 1000 ? `${Math.round(feet)} ft` : `${(metres / METRES_PER_MILE).toFixed(2)} mi`;
  }
  return metres < 1000 ? `${Math.round(metres)} m` : `${(metres / 1000).toFixed(2)} km`;
}

/** Whole seconds as h:mm:ss from one hour on, else m:ss; negative or unknown times show as 0. */
export function formatDuration(seconds: number): string {
  const whole = Number.isFinite(seconds) ? Math.max(0, Math.floor(seconds)) : 0;
  const hours = Math.floor(whole / 3600);
  const minutes = Math.floor((whole % 3600) / 60);
  const secs = String(whole % 60).padStart(2, '0');
  return hours > 0 ? `${hours}:${String(minutes).padStart(2, '0')}:${secs}` : `${minutes}:${secs}`;
}

export function formatPercent(fraction: number): string {
  const clamped = Number.isFinite(fraction) ? Math.min(1, Math.max(0, fraction)) : 0;
  return `${Math.round(clamped * 100)}%`;
}
