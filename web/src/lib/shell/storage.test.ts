import { afterEach, describe, expect, it, vi } from 'vitest';
import { readRecord, STORAGE_KEYS, writeRecord } from './storage';

afterEach(() => localStorage.clear());

describe('local storage records', () => {
  it('round-trips a record as JSON under its key', () => {
    expect(writeRecord(STORAGE_KEYS.camera, { center: [2.29, 48.86], zoom: 12 })).toBe(true);
    expect(localStorage.getItem('korvane.camera')).toBe('{"center":[2.29,48.86],"zoom":12}');
    expect(readRecord(STORAGE_KEYS.camera)).toEqual({ center: [2.29, 48.86], zoom: 12 });
  });

  it('treats a missing or broken record as absent', () => {
    expect(readRecord(STORAGE_KEYS.tour)).toBeNull();
    localStorage.setItem('korvane.tour', '{"v":1,');
    expect(readRecord(STORAGE_KEYS.tour)).toBeNull();
  });

  it('drops a write that storage refuses', () => {
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new DOMException('full', 'QuotaExceededError');
    });
    expect(writeRecord(STORAGE_KEYS.settings, { units: 'metric' })).toBe(false);
  });
});
