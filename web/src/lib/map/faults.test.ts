import { afterEach, describe, expect, it, vi } from 'vitest';
import { FaultThrottle, RateLimitRetry, classifyMapFault, type MapErrorEvent } from './faults';

describe('map fault classification', () => {
  it.each<[string, MapErrorEvent, string, boolean]>([
    ['an unreadable pack from the protocol', { error: { mapFaultKind: 'map_pack_unreadable' }, sourceId: 'remote' }, 'map_pack_unreadable', false],
    ['an invalid tile URL', { error: { mapFaultKind: 'map_style_invalid' }, sourceId: 'pack0' }, 'map_style_invalid', false],
    ['a rate-limited streamed tile', { error: { status: 429 }, sourceId: 'remote' }, 'map_tiles_rate_limited', true],
    ['another streamed failure', { error: { status: 503 }, sourceId: 'remote' }, 'map_tiles_unreachable', true],
    ['a pack source failure', { error: {}, sourceId: 'pack1' }, 'map_pack_unreadable', false],
    ['anything else', { error: {} }, 'map_style_invalid', false],
  ])('classifies %s', (_name, event, kind, transient) => {
    expect(classifyMapFault(event)).toMatchObject({ kind, transient });
  });

  it('tells a render failure from an invalid tile request', () => {
    expect(classifyMapFault({ error: {} }).message).toBe("The map style couldn't be rendered.");
    expect(classifyMapFault({ error: { mapFaultKind: 'map_style_invalid' } }).message).toBe('The map style requested an invalid tile.');
  });
});

describe('fault throttle', () => {
  it('reports a kind at most once per ten seconds, each kind on its own clock', () => {
    let now = 0;
    const throttle = new FaultThrottle(() => now);
    expect(throttle.admit('map_tiles_unreachable')).toBe(true);
    now = 9_999;
    expect(throttle.admit('map_tiles_unreachable')).toBe(false);
    expect(throttle.admit('map_pack_unreadable')).toBe(true);
    now = 10_000;
    expect(throttle.admit('map_tiles_unreachable')).toBe(true);
    now = 15_000;
    expect(throttle.admit('map_tiles_unreachable')).toBe(false);
  });
});

describe('rate-limit retry', () => {
  afterEach(() => vi.useRealTimers());

  it('refreshes every queued tile together 61 seconds after the first', () => {
    vi.useFakeTimers();
    const refresh = vi.fn();
    const retry = new RateLimitRetry(refresh);
    retry.queue({ x: 1, y: 2, z: 3 });
    vi.advanceTimersByTime(30_000);
    retry.queue({ x: 4, y: 5, z: 6 });
    vi.advanceTimersByTime(30_999);
    expect(refresh).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(refresh).toHaveBeenCalledExactlyOnceWith([{ x: 1, y: 2, z: 3 }, { x: 4, y: 5, z: 6 }]);
    retry.queue({ x: 7, y: 8, z: 9 });
    vi.advanceTimersByTime(61_000);
    expect(refresh).toHaveBeenLastCalledWith([{ x: 7, y: 8, z: 9 }]);
  });

  it('drops queued tiles when disposed', () => {
    vi.useFakeTimers();
    const refresh = vi.fn();
    const retry = new RateLimitRetry(refresh);
    retry.queue({ x: 1, y: 2, z: 3 });
    retry.dispose();
    vi.advanceTimersByTime(120_000);
    expect(refresh).not.toHaveBeenCalled();
  });
});
