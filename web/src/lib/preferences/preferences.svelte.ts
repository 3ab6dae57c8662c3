// The user's display and movement preferences, kept by the page in local storage. Every field is
// reactive; `persist` writes the whole record after each change.
import type { Completion, TravelMode } from '../core/types';
import { readRecord, STORAGE_KEYS, writeRecord } from '../shell/storage';
import {
  clampSpeed,
  defaultPreferences,
  readPreferences,
  type CoordinateStyle,
  type DeviceMode,
  type DistanceUnit,
  type ModeSpeeds,
  type PreferencesRecord,
  type SpeedUnit,
} from './record';

export interface PreferencesStorage {
  read(): unknown;
  /** Answers whether the record was written. */
  write(record: PreferencesRecord): boolean;
}

export const localPreferencesStorage: PreferencesStorage = {
  read: () => readRecord(STORAGE_KEYS.settings),
  write: (record) => writeRecord(STORAGE_KEYS.settings, record),
};

export class Preferences {
  distance: DistanceUnit = $state('metric');
  speed: SpeedUnit = $state('kmh');
  coordinates: CoordinateStyle = $state('decimal');
  profile: TravelMode = $state('driving');
  speeds: ModeSpeeds = $state.raw({ walking: 1.4, cycling: 4.7, driving: 13.4 });
  jitter = $state(true);
  completion: Completion = $state('stay_at_end');
  deviceMode: DeviceMode = $state('one');

  #storage: PreferencesStorage;
  #saveFailed = false;

  /** Loads the stored record; anything missing or not allowed keeps the locale's default. */
  constructor(storage: PreferencesStorage, locale: string | undefined) {
    this.#storage = storage;
    Object.assign(this, readPreferences(storage.read(), defaultPreferences(locale)));
  }

  /** The cruising speed of the current profile, in metres per second. */
  get profileSpeed(): number {
    return this.speeds[this.profile];
  }

  set profileSpeed(mps: number) {
    if (!Number.isFinite(mps)) return;
    this.speeds = { ...this.speeds, [this.profile]: clampSpeed(mps) };
  }

  /** The record as stored, keys in their fixed order. */
  snapshot(): PreferencesRecord {
    const { walking, cycling, driving } = this.speeds;
    return {
      distance: this.distance,
      speed: this.speed,
      coordinates: this.coordinates,
      profile: this.profile,
      speeds: { walking, cycling, driving },
      jitter: this.jitter,
      completion: this.completion,
      deviceMode: this.deviceMode,
    };
  }

  /**
   * Writes the record after every change until the returned function is called. Only the first
   * failed write in the page's life calls `onFirstFailure`.
   */
  persist(onFirstFailure: () => void): () => void {
    let loaded = true;
    return $effect.root(() => {
      $effect(() => {
        const record = this.snapshot();
        // The record just loaded needs no writing back.
        if (loaded) {
          loaded = false;
          return;
        }
        if (this.#storage.write(record) || this.#saveFailed) return;
        this.#saveFailed = true;
        onFirstFailure();
      });
    });
  }
}
