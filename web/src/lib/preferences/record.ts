// The preferences record: its fields, defaults, and how a stored value is read back.
import type { Completion, TravelMode } from '../core/types';
import { unitDefaults } from './locale';

export type DistanceUnit = 'metric' | 'imperial';
export type SpeedUnit = 'kmh' | 'mph' | 'mps';
export type CoordinateStyle = 'decimal' | 'dms';
export type DeviceMode = 'one' | 'multiple';
export type ModeSpeeds = Record<TravelMode, number>;

export interface PreferencesRecord {
  distance: DistanceUnit;
  speed: SpeedUnit;
  coordinates: CoordinateStyle;
  profile: TravelMode;
  speeds: ModeSpeeds;
  jitter: boolean;
  completion: Completion;
  deviceMode: DeviceMode;
}

/** Cruising speeds, in metres per second, are kept within these bounds. */
export const MIN_SPEED_MPS = 0.3;
export const MAX_SPEED_MPS = 55;

export const TRAVEL_MODES: readonly TravelMode[] = ['walking', 'cycling', 'driving'];
export const COMPLETIONS: readonly Completion[] = ['stay_at_end', 'reset_location', 'ping_pong', 'loop'];
const DISTANCE_UNITS: readonly DistanceUnit[] = ['metric', 'imperial'];
const SPEED_UNITS: readonly SpeedUnit[] = ['kmh', 'mph', 'mps'];
const COORDINATE_STYLES: readonly CoordinateStyle[] = ['decimal', 'dms'];
const DEVICE_MODES: readonly DeviceMode[] = ['one', 'multiple'];

export const DEFAULT_SPEEDS: Readonly<ModeSpeeds> = { walking: 1.4, cycling: 4.7, driving: 13.4 };

export function clampSpeed(mps: number): number {
  return Math.min(MAX_SPEED_MPS, Math.max(MIN_SPEED_MPS, mps));
}

export function defaultPreferences(locale: string | undefined): PreferencesRecord {
  return {
    ...unitDefaults(locale),
    coordinates: 'decimal',
    profile: 'driving',
    speeds: { ...DEFAULT_SPEEDS },
    jitter: true,
    completion: 'stay_at_end',
    deviceMode: 'one',
  };
}

function oneOf<T extends string>(allowed: readonly T[], value: unknown, fallback: T): T {
  return allowed.includes(value as T) ? (value as T) : fallback;
}

function member(value: unknown, key: string): unknown {
  return typeof value === 'object' && value !== null ? (value as Record<string, unknown>)[key] : undefined;
}

/** Reads a stored record field by field: each value not allowed keeps its default. */
export function readPreferences(stored: unknown, defaults: PreferencesRecord): PreferencesRecord {
  const speeds = member(stored, 'speeds');
  const speedOf = (mode: TravelMode): number => {
    const value = member(speeds, mode);
    return typeof value === 'number' && Number.isFinite(value) ? clampSpeed(value) : defaults.speeds[mode];
  };
  const jitter = member(stored, 'jitter');
  return {
    distance: oneOf(DISTANCE_UNITS, member(stored, 'distance'), defaults.distance),
    speed: oneOf(SPEED_UNITS, member(stored, 'speed'), defaults.speed),
    coordinates: oneOf(COORDINATE_STYLES, member(stored, 'coordinates'), defaults.coordinates),
    profile: oneOf(TRAVEL_MODES, member(stored, 'profile'), defaults.profile),
    speeds: { walking: speedOf('walking'), cycling: speedOf('cycling'), driving: speedOf('driving') },
    jitter: typeof jitter === 'boolean' ? jitter : defaults.jitter,
    completion: oneOf(COMPLETIONS, member(stored, 'completion'), defaults.completion),
    deviceMode: oneOf(DEVICE_MODES, member(stored, 'deviceMode'), defaults.deviceMode),
  };
}
