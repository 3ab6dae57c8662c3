import { flushSync } from 'svelte';
import { describe, expect, it, vi } from 'vitest';
import { coordinateText, distanceText, formatDuration, formatPercent, speedText } from './format';
import { regionOf, unitDefaults } from './locale';
import { Preferences, type PreferencesStorage } from './preferences.svelte';
import { defaultPreferences } from './record';

function memoryStorage(stored: unknown, writes = true): PreferencesStorage & { written: unknown[] } {
  const written: unknown[] = [];
  return {
    written,
    read: () => stored,
    write: (record) => {
      written.push(structuredClone(record));
      return writes;
    },
  };
}

describe('loading the preferences', () => {
  it.each([
    ['a walking speed above the bound', { speeds: { walking: 100 } }, { walking: 55, cycling: 4.7, driving: 13.4 }],
    ['a walking speed below the bound', { speeds: { walking: -1 } }, { walking: 0.3, cycling: 4.7, driving: 13.4 }],
    ['a speed given as text', { speeds: { walking: '3', driving: 20 } }, { walking: 1.4, cycling: 4.7, driving: 20 }],
    ['a speed that is not finite', { speeds: { cycling: null } }, { walking: 1.4, cycling: 4.7, driving: 13.4 }],
  ])('clamps or drops %s', (_, stored, speeds) => {
    expect(new Preferences(memoryStorage(stored), 'en-GB').speeds).toEqual(speeds);
  });

  it('keeps allowed values and replaces the others by their defaults', () => {
    const stored = {
      distance: 'imperial',
      speed: 'furlongs',
      coordinates: 'dms',
      profile: 'walking',
      jitter: 'yes',
      completion: 'bounce',
      deviceMode: 'multiple',
    };
    const loaded = new Preferences(memoryStorage(stored), 'en-GB').snapshot();
    expect(loaded).toEqual({ ...defaultPreferences('en-GB'), distance: 'imperial', coordinates: 'dms', profile: 'walking', deviceMode: 'multiple' });
  });

  it.each([null, 'not a record', 42, []])('loads every default from %j', (stored) => {
    expect(new Preferences(memoryStorage(stored), 'en-US').snapshot()).toEqual(defaultPreferences('en-US'));
  });

  it('writes the whole record, keys in order, after each change but not on load', () => {
    const storage = memoryStorage({ profile: 'cycling' });
    const preferences = new Preferences(storage, 'en-GB');
    const stop = preferences.persist(() => {});
    flushSync();
    expect(storage.written).toEqual([]);
    preferences.profileSpeed = 80;
    flushSync();
    expect(JSON.stringify(storage.written.at(-1))).toBe(
      '{"distance":"metric","speed":"kmh","coordinates":"decimal","profile":"cycling",' +
        '"speeds":{"walking":1.4,"cycling":55,"driving":13.4},"jitter":true,"completion":"stay_at_end","deviceMode":"one"}',
    );
    stop();
  });

  it('warns once when the record cannot be saved', () => {
    const preferences = new Preferences(memoryStorage(null, false), 'en-GB');
    const warn = vi.fn();
    const stop = preferences.persist(warn);
    for (const unit of ['mph', 'mps', 'kmh'] as const) {
      preferences.speed = unit;
      flushSync();
    }
    expect(warn).toHaveBeenCalledTimes(1);
    stop();
  });

  it('reads and writes the cruising speed of the current profile', () => {
    const preferences = new Preferences(memoryStorage(null), 'en-GB');
    preferences.profile = 'walking';
    expect(preferences.profileSpeed).toBe(1.4);
    preferences.profileSpeed = 0.1;
    expect(preferences.speeds.walking).toBe(0.3);
    expect(preferences.speeds.driving).toBe(13.4);
  });
});

describe('locale defaults', () => {
  it.each([
    ['en-US', 'imperial', 'mph'],
    ['en', 'imperial', 'mph'],
    ['my', 'imperial', 'mph'],
    ['en-GB', 'metric', 'kmh'],
    ['de', 'metric', 'kmh'],
    [undefined, 'metric', 'kmh'],
    ['not a tag!', 'metric', 'kmh'],
  ])('%s measures in %s and %s', (tag, distance, speed) => {
    expect(unitDefaults(tag)).toEqual({ distance, speed });
  });

  it('expands a bare language to its likely region', () => {
    expect(regionOf('fr')).toBe('FR');
  });

  it('en-US shows feet, miles and mph; en-GB metres and km/h', () => {
    const us = new Preferences(memoryStorage(null), 'en-US');
    const gb = new Preferences(memoryStorage(null), 'en-GB');
    expect([distanceText(300, us.distance), distanceText(4200, us.distance), speedText(13.4, us.speed)]).toEqual([
      '984 ft',
      '2.61 mi',
      '30.0 mph',
    ]);
    expect([distanceText(300, gb.distance), distanceText(4200, gb.distance), speedText(13.4, gb.speed)]).toEqual([
      '300 m',
      '4.20 km',
      '48.2 km/h',
    ]);
  });
});

describe('formatting', () => {
  it.each([
    [38.81144, -89.95316, 'decimal', '38.81144, -89.95316'],
    [38.81144, -89.95316, 'dms', `38°48'41.2"N, 089°57'11.4"W`],
    [10.9999999, 0, 'dms', `11°00'00.0"N, 000°00'00.0"E`],
    [-0.5, 179.99999, 'dms', `00°30'00.0"S, 180°00'00.0"E`],
    [1.0001, -2.0002, 'dms', `01°00'00.4"N, 002°00'00.7"W`],
    [Number.NaN, 0, 'decimal', '—'],
  ] as const)('coordinate %s, %s in %s', (latitude, longitude, style, text) => {
    expect(coordinateText(latitude, longitude, style)).toBe(text);
  });

  it.each([
    [13.4, 'kmh', '48.2 km/h'],
    [13.4, 'mph', '30.0 mph'],
    [13.4, 'mps', '13.4 m/s'],
    [0, 'kmh', '0.0 km/h'],
    [Number.POSITIVE_INFINITY, 'mph', '—'],
  ] as const)('speed %s in %s', (mps, unit, text) => {
    expect(speedText(mps, unit)).toBe(text);
  });

  it.each([
    [999.6, 'metric', '1000 m'],
    [1000, 'metric', '1.00 km'],
    [12.4, 'metric', '12 m'],
    [304.7, 'imperial', '1000 ft'],
    [304.8, 'imperial', '0.19 mi'],
    [1609.344, 'imperial', '1.00 mi'],
  ] as const)('distance %s in %s', (metres, unit, text) => {
    expect(distanceText(metres, unit)).toBe(text);
  });

  it.each([
    [59.9, '0:59'],
    [3600, '1:00:00'],
    [3599.99, '59:59'],
    [36_061, '10:01:01'],
    [-4, '0:00'],
    [Number.NaN, '0:00'],
  ])('duration %s', (seconds, text) => {
    expect(formatDuration(seconds)).toBe(text);
  });

  it.each([
    [0.424, '42%'],
    [0.995, '100%'],
    [1.7, '100%'],
    [-0.2, '0%'],
  ])('percent %s', (fraction, text) => {
    expect(formatPercent(fraction)).toBe(text);
  });
});
