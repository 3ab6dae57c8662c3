// The route being planned: waypoints snapped to the road network, the road route through them,
// and the speed and end behaviour the next route starts with. The map view draws from it.
import type { Completion, Coordinate, RoutePlanDto, TravelMode } from '../core/types';

/** One stretch between two waypoints; `from` and `to` index the route's points. */
export interface RouteLeg {
  from: number;
  to: number;
  length_m: number;
  kind: 'routed' | 'direct';
  reason?: string;
}

export interface RoutePlan {
  points: Coordinate[];
  legs: RouteLeg[];
  length_m: number;
  pack: string | null;
  attribution: string | null;
}

export type Invoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

/** What the planner reads of the preferences. */
export interface PlannerPreferences {
  profile: TravelMode;
  speeds: Record<TravelMode, number>;
  completion: Completion;
  jitter: boolean;
}

/** How long edits settle before the route is asked for, in milliseconds. */
export const REPLAN_DEBOUNCE_MS = 80;
const EARTH_RADIUS_M = 6_371_000;

/** Great-circle length of a path in metres. */
export function pathLength(points: readonly Coordinate[]): number {
  let total = 0;
  const rad = Math.PI / 180;
  for (let i = 1; i < points.length; i += 1) {
    const a = points[i - 1]!;
    const b = points[i]!;
    const dLat = (b.latitude - a.latitude) * rad;
    const dLon = (b.longitude - a.longitude) * rad;
    const h = Math.sin(dLat / 2) ** 2 + Math.cos(a.latitude * rad) * Math.cos(b.latitude * rad) * Math.sin(dLon / 2) ** 2;
    total += 2 * EARTH_RADIUS_M * Math.asin(Math.min(1, Math.sqrt(h)));
  }
  return total;
}

export class RoutePlanner {
  points: readonly Coordinate[] = $state.raw([]);
  closed = $state(false);
  speedMps = $state(0);
  completion: Completion = $state('stay_at_end');
  routed: RoutePlan | null = $state.raw(null);
  routing = $state(false);
  #mode: TravelMode = $state('driving');

  readonly pathPoints: readonly Coordinate[] = $derived(
    this.closed && this.points.length >= 3 ? [...this.points, this.points[0]!] : this.points,
  );
  readonly pathGeometry: readonly Coordinate[] = $derived(this.routed?.points ?? this.pathPoints);
  readonly legs: readonly RouteLeg[] = $derived(this.routed?.legs ?? []);
  readonly pack: string | null = $derived(this.routed?.pack ?? null);
  readonly directLegs: number = $derived(this.legs.filter((leg) => leg.kind === 'direct').length);
  readonly onRoads: boolean = $derived(this.legs.length > 0 && this.directLegs === 0);
  readonly ready: boolean = $derived(this.points.length >= 2);
  readonly lengthM: number = $derived(this.routed?.length_m ?? pathLength(this.pathPoints));
  readonly estimatedSeconds: number = $derived(this.speedMps > 0 ? this.lengthM / this.speedMps : 0);

  #invoke: Invoke;
  #preferences: PlannerPreferences;
  #request = 0;
  #timer: ReturnType<typeof setTimeout> | null = null;

  constructor(invoke: Invoke, preferences: PlannerPreferences) {
    this.#invoke = invoke;
    this.#preferences = preferences;
    this.#mode = preferences.profile;
    this.speedMps = preferences.speeds[preferences.profile];
    this.completion = preferences.completion;
  }

  get mode(): TravelMode {
    return this.#mode;
  }

  /** Changing the travel mode re-plans; the speed stays until the user picks a profile. */
  set mode(mode: TravelMode) {
    if (mode === this.#mode) return;
    this.#mode = mode;
    this.#replan();
  }

  /** The profile chosen in the Routes panel: its mode and that mode's saved speed. */
  chooseProfile(mode: TravelMode): void {
    this.speedMps = this.#preferences.speeds[mode];
    this.mode = mode;
  }

  add(coordinate: Coordinate, within: number): void {
    const placed = { latitude: coordinate.latitude, longitude: coordinate.longitude };
    const index = this.points.length;
    this.points = [...this.points, placed];
    this.closed = false;
    this.#replan();
    this.#invoke<{ coordinate: Coordinate; offset_m: number } | null>('snap_waypoint', {
      coordinate: placed,
      mode: this.#mode,
      within,
    }).then(
      (answer) => {
        const current = this.points[index];
        if (!answer || !current || current.latitude !== placed.latitude || current.longitude !== placed.longitude) return;
        this.points = this.points.map((point, at) => (at === index ? answer.coordinate : point));
        this.#replan();
      },
      (error) => console.warn('snap_waypoint failed', error),
    );
  }

  close(): void {
    if (this.points.length < 3) return;
    this.closed = true;
    this.#replan();
  }

  removeAt(index: number): void {
    this.points = this.points.filter((_, at) => at !== index);
    this.closed = false;
    this.#replan();
  }

  clear(): void {
    this.points = [];
    this.closed = false;
    this.routed = null;
    this.#replan();
  }

  /** The plan handed to the phone's session. */
  plan(): RoutePlanDto {
    return {
      points: [...this.pathGeometry],
      mode: this.#mode,
      speed_mps: this.speedMps,
      completion: this.completion,
      realism: this.#preferences.jitter,
      seed: null,
    };
  }

  #replan(): void {
    // Any answer still on its way describes the old waypoints.
    this.#request += 1;
    this.routed = null;
    if (this.#timer !== null) clearTimeout(this.#timer);
    this.#timer = null;
    if (this.points.length < 2) {
      this.routing = false;
      return;
    }
    this.routing = true;
    this.#timer = setTimeout(() => {
      this.#timer = null;
      void this.#fetchRoute();
    }, REPLAN_DEBOUNCE_MS);
  }

  async #fetchRoute(): Promise<void> {
    const request = ++this.#request;
    const waypoints = [...this.pathPoints];
    try {
      const route = await this.#invoke<RoutePlan>('plan_route', { waypoints, mode: this.#mode });
      if (request === this.#request) this.routed = route;
    } catch (error) {
      console.warn('plan_route failed', error);
      if (request === this.#request) this.routed = null;
    }
    if (request === this.#request) this.routing = false;
  }
}
