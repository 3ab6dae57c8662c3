// The place search's state: debounced, cached searches near the visible map, a keyboard-driven
// suggestion list, and the six places chosen last.
import { asAppError } from '../core/errors';
import type { AppError, Coordinate } from '../core/types';
import type { SearchContext } from '../map/geometry';
import { readRecord, STORAGE_KEYS, writeRecord } from '../shell/storage';

export type { SearchContext };

export interface PlaceResult {
  label: string;
  detail: string | null;
  coordinate: Coordinate;
  kind: 'address' | 'place' | 'locality' | 'coordinate';
  distance_metres?: number | null;
}

export type Invoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

export const SEARCH_DEBOUNCE_MS = 120;
export const BLUR_CLOSE_MS = 120;
export const MIN_QUERY_LENGTH = 2;
export const MAX_RECENTS = 6;
export const MAX_CACHED = 30;

/** The cache key of a lower-cased trimmed query at a map position. */
export function cacheKey(query: string, context: SearchContext): string {
  if (!context.bias) return `${query}|world`;
  const { latitude, longitude } = context.bias;
  return `${query}|${latitude.toFixed(2)},${longitude.toFixed(2)},${Math.round(context.zoom ?? 12)}`;
}

const samePlace = (a: PlaceResult, b: PlaceResult) =>
  a.label === b.label &&
  a.detail === b.detail &&
  a.coordinate.latitude === b.coordinate.latitude &&
  a.coordinate.longitude === b.coordinate.longitude;

/** The row key of a result in the suggestion list. */
export const placeKey = (place: PlaceResult) =>
  `${place.label}|${place.detail ?? ''}|${place.coordinate.latitude}|${place.coordinate.longitude}`;

export function loadRecents(): PlaceResult[] {
  const stored = readRecord(STORAGE_KEYS.recentPlaces);
  return Array.isArray(stored) ? (stored.slice(0, MAX_RECENTS) as PlaceResult[]) : [];
}

export class PlaceSearch {
  query = $state('');
  results: readonly PlaceResult[] = $state.raw([]);
  busy = $state(false);
  noMatch = $state(false);
  error: AppError | null = $state.raw(null);
  open = $state(false);
  active = $state(-1);
  recents: readonly PlaceResult[] = $state.raw([]);
  lastQuery: string | null = $state(null);

  #invoke: Invoke;
  #context: () => SearchContext;
  #onfound: (place: PlaceResult) => void;
  #request = 0;
  #debounce: ReturnType<typeof setTimeout> | null = null;
  #blur: ReturnType<typeof setTimeout> | null = null;
  #cache = new Map<string, PlaceResult[]>();

  constructor(invoke: Invoke, context: () => SearchContext, onfound: (place: PlaceResult) => void) {
    this.#invoke = invoke;
    this.#context = context;
    this.#onfound = onfound;
    this.recents = loadRecents();
  }

  get #trimmed(): string {
    return this.query.trim();
  }

  /** Whether the suggestion panel shows. */
  get panelShown(): boolean {
    if (!this.open) return false;
    const length = this.#trimmed.length;
    if (length === 0) return this.recents.length > 0;
    return length >= MIN_QUERY_LENGTH && (this.busy || this.noMatch || this.error !== null || this.results.length > 0);
  }

  /** Every change of the text in the box. */
  input(query: string): void {
    this.query = query;
    this.#invalidate();
    this.active = -1;
    this.noMatch = false;
    this.error = null;
    const trimmed = this.#trimmed;
    if (trimmed.length < MIN_QUERY_LENGTH) {
      this.results = trimmed.length === 0 ? this.recents : [];
      this.lastQuery = null;
      this.busy = false;
      return;
    }
    // A new query opens the list again after a choice or Escape closed it, while the box keeps focus.
    this.open = true;
    if (this.#fromCache(trimmed.toLowerCase())) return;
    this.busy = true;
    this.#debounce = setTimeout(() => {
      this.#debounce = null;
      void this.search(false);
    }, SEARCH_DEBOUNCE_MS);
  }

  async search(forced: boolean): Promise<void> {
    const query = this.#trimmed;
    if (query.length < MIN_QUERY_LENGTH) return;
    const lowered = query.toLowerCase();
    const context = this.#context();
    const key = cacheKey(lowered, context);
    if (!forced && this.#fromCache(lowered, key)) return;
    const request = ++this.#request;
    this.busy = true;
    this.error = null;
    try {
      const rows = await this.#invoke<PlaceResult[]>('places_search', { query, ...context });
      if (request !== this.#request) return;
      this.results = rows;
      this.lastQuery = lowered;
      this.noMatch = rows.length === 0;
      this.#cache.delete(key);
      this.#cache.set(key, rows);
      if (this.#cache.size > MAX_CACHED) this.#cache.delete(this.#cache.keys().next().value!);
    } catch (error) {
      if (request !== this.#request) return;
      this.results = [];
      this.lastQuery = lowered;
      this.noMatch = false;
      this.error = asAppError(error, 'places_failed', "The search couldn't be completed.", 'Try again in a moment.');
    }
    this.busy = false;
  }

  choose(place: PlaceResult): void {
    this.#invalidate();
    this.query = place.label;
    this.results = [];
    this.busy = false;
    this.noMatch = false;
    this.error = null;
    this.open = false;
    this.active = -1;
    const chosen = { ...place, distance_metres: null };
    this.recents = [chosen, ...this.recents.filter((other) => !samePlace(other, chosen))].slice(0, MAX_RECENTS);
    writeRecord(STORAGE_KEYS.recentPlaces, this.recents);
    this.#onfound(place);
  }

  /** Enter: the highlighted row, else the first row answering exactly this text, else a search. */
  submit(): void {
    const answered = this.lastQuery === this.#trimmed.toLowerCase() && this.#debounce === null && !this.busy;
    const row = this.active >= 0 ? this.results[this.active] : answered ? this.results[0] : undefined;
    if (row) this.choose(row);
    else {
      this.#invalidate();
      void this.search(true);
    }
  }

  /** A key pressed in the box; answers whether it was handled there (its default is then suppressed). */
  key(name: string): boolean {
    const count = this.results.length;
    switch (name) {
      case 'ArrowDown':
        if (count > 0) this.active = this.active + 1 >= count ? 0 : this.active + 1;
        return true;
      case 'ArrowUp':
        if (count > 0) this.active = this.active <= 0 ? count - 1 : this.active - 1;
        return true;
      case 'Escape':
        this.open = false;
        this.active = -1;
        return true;
      default:
        return false;
    }
  }

  focus(): void {
    if (this.#blur !== null) clearTimeout(this.#blur);
    this.#blur = null;
    this.open = true;
    if (this.results.length === 0 && this.recents.length > 0 && this.#trimmed.length === 0) {
      this.results = this.recents;
      this.lastQuery = null;
    }
  }

  blur(): void {
    this.#blur = setTimeout(() => {
      this.#blur = null;
      this.open = false;
      this.active = -1;
    }, BLUR_CLOSE_MS);
  }

  /** Stops the timers; the component is going. */
  destroy(): void {
    this.#invalidate();
    if (this.#blur !== null) clearTimeout(this.#blur);
  }

  #fromCache(lowered: string, key = cacheKey(lowered, this.#context())): boolean {
    const rows = this.#cache.get(key);
    if (!rows) return false;
    this.results = rows;
    this.lastQuery = lowered;
    this.noMatch = rows.length === 0;
    this.busy = false;
    return true;
  }

  #invalidate(): void {
    this.#request += 1;
    if (this.#debounce !== null) clearTimeout(this.#debounce);
    this.#debounce = null;
  }
}
