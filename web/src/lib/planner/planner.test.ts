import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Coordinate } from '../core/types';
import { settle } from '../../test/fakeCore';
import { pathLength, RoutePlanner, type PlannerPreferences } from './planner.svelte';

const A = { latitude: 53.56, longitude: 13.26 };
const B = { latitude: 53.57, longitude: 13.27 };
const C = { latitude: 53.58, longitude: 13.25 };

interface Pending {
  cmd: string;
  args: Record<string, unknown>;
  resolve: (value: unknown) => void;
  reject: (error: unknown) => void;
}

/** A core whose answers the test hands out one by one. */
function heldCore() {
  const pending: Pending[] = [];
  const invoke = vi.fn(
    (cmd: string, args: Record<string, unknown> = {}) =>
      new Promise((resolve, reject) => pending.push({ cmd, args, resolve, reject })),
  );
  const take = (cmd: string) => {
    const index = pending.findIndex((call) => call.cmd === cmd);
    expect(index, `a pending ${cmd}`).toBeGreaterThanOrEqual(0);
    return pending.splice(index, 1)[0]!;
  };
  return { invoke: invoke as never, calls: invoke.mock.calls, pending, take };
}

function preferences(): PlannerPreferences {
  return { profile: 'driving', speeds: { walking: 1.4, cycling: 4.7, driving: 13.4 }, completion: 'loop', jitter: false };
}

const route = (points: Coordinate[], kind: 'routed' | 'direct' = 'routed') => ({
  points,
  legs: [{ from: 0, to: points.length - 1, length_m: 1234, kind }],
  length_m: 1234,
  pack: 'Neubrandenburg',
  attribution: null,
});

describe('RoutePlanner', () => {
  let core: ReturnType<typeof heldCore>;
  let planner: RoutePlanner;
  const planCalls = () => core.calls.filter(([cmd]) => cmd === 'plan_route');

  beforeEach(() => {
    vi.useFakeTimers();
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    core = heldCore();
    planner = new RoutePlanner(core.invoke, preferences());
  });
  afterEach(() => vi.useRealTimers());

  it('starts from the preferences', () => {
    expect([planner.mode, planner.speedMps, planner.completion]).toEqual(['driving', 13.4, 'loop']);
  });

  it('asks for one route 80 ms after the last of two quick clicks', async () => {
    planner.add(A, 25);
    planner.add(B, 25);
    expect(planner.routing).toBe(true);
    vi.advanceTimersByTime(50);
    planner.add(C, 25);
    vi.advanceTimersByTime(79);
    expect(planCalls()).toHaveLength(0);
    vi.advanceTimersByTime(1);
    expect(planCalls()).toEqual([['plan_route', { waypoints: [A, B, C], mode: 'driving' }]]);
    core.take('plan_route').resolve(route([A, B, C]));
    await settle();
    expect(planner.routing).toBe(false);
    expect(planner.lengthM).toBe(1234);
    expect(planner.onRoads).toBe(true);
  });

  it('moves a waypoint to its snap answer and re-plans; drops answers for moved or removed points', async () => {
    const snapped = { latitude: 53.5601, longitude: 13.2602 };
    planner.add(A, 25);
    planner.add(B, 18);
    expect(core.calls.filter(([cmd]) => cmd === 'snap_waypoint')[1]).toEqual([
      'snap_waypoint',
      { coordinate: B, mode: 'driving', within: 18 },
    ]);
    core.take('snap_waypoint').resolve({ coordinate: snapped, offset_m: 9 });
    await settle();
    expect(planner.points).toEqual([snapped, B]);

    planner.removeAt(1);
    core.take('snap_waypoint').resolve({ coordinate: { latitude: 0, longitude: 0 }, offset_m: 3 });
    await settle();
    expect(planner.points).toEqual([snapped]);

    planner.add(C, 25);
    core.take('snap_waypoint').resolve(null);
    planner.add(A, 25);
    core.take('snap_waypoint').reject({ kind: 'pack_missing' });
    await settle();
    expect(planner.points).toEqual([snapped, C, A]);
  });

  it('drops a route answer once the waypoints changed, even before the next request goes out', async () => {
    planner.add(A, 25);
    planner.add(B, 25);
    vi.advanceTimersByTime(80);
    planner.add(C, 25);
    core.take('plan_route').resolve(route([A, B]));
    await settle();
    expect(planner.routed).toBeNull();
    expect(planner.routing).toBe(true);
    vi.advanceTimersByTime(80);
    core.take('plan_route').reject({ kind: 'route_failed' });
    await settle();
    expect([planner.routed, planner.routing, planner.legs]).toEqual([null, false, []]);
    expect(planner.lengthM).toBeCloseTo(pathLength([A, B, C]));
  });

  it('closes a loop of three points and opens it again when one goes', () => {
    planner.add(A, 25);
    planner.add(B, 25);
    planner.close();
    expect(planner.closed).toBe(false);
    planner.add(C, 25);
    planner.close();
    vi.advanceTimersByTime(80);
    expect(planCalls().at(-1)![1]).toEqual({ waypoints: [A, B, C, A], mode: 'driving' });
    expect(planner.plan().points).toEqual([A, B, C, A]);
    planner.removeAt(0);
    expect(planner.closed).toBe(false);
    expect(planner.pathPoints).toEqual([B, C]);
  });

  it('re-plans with a new profile and its speed; the slider and end choice do not re-plan', () => {
    planner.add(A, 25);
    planner.add(B, 25);
    vi.advanceTimersByTime(80);
    planner.speedMps = 20;
    planner.completion = 'ping_pong';
    vi.advanceTimersByTime(200);
    expect(planCalls()).toHaveLength(1);
    planner.chooseProfile('walking');
    expect(planner.speedMps).toBe(1.4);
    vi.advanceTimersByTime(80);
    expect(planCalls().at(-1)![1]).toEqual({ waypoints: [A, B], mode: 'walking' });
    expect(planner.plan()).toEqual({
      points: [A, B],
      mode: 'walking',
      speed_mps: 1.4,
      completion: 'ping_pong',
      realism: false,
      seed: null,
    });
  });

  it('clearing stops a pending request and empties the route', () => {
    planner.add(A, 25);
    planner.add(B, 25);
    planner.clear();
    vi.advanceTimersByTime(200);
    expect(planCalls()).toHaveLength(0);
    expect([planner.routing, planner.ready, planner.lengthM, planner.estimatedSeconds]).toEqual([false, false, 0, 0]);
  });

  it('estimates the straight length and time before a route arrives', () => {
    planner.add(A, 25);
    planner.add(B, 25);
    // One degree along a meridian on a 6,371 km sphere.
    expect(pathLength([{ latitude: 0, longitude: 5 }, { latitude: 1, longitude: 5 }])).toBeCloseTo(111_194.9, 0);
    const metres = pathLength([A, B]);
    expect(planner.estimatedSeconds).toBeCloseTo(metres / 13.4);
    planner.speedMps = 0;
    expect(planner.estimatedSeconds).toBe(0);
  });
});
