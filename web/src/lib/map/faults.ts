// Map failures in the application's error vocabulary: classification, the per-kind throttle and
// the delayed refresh of rate-limited streamed tiles.
import type { AppError } from '../core/types';

export const FAULT_INTERVAL_MS = 10_000;
export const RATE_LIMIT_RETRY_MS = 61_000;

const error = (kind: string, message: string, hint: string, transient = false): AppError => ({ kind, message, hint, transient });

const PACK_UNREADABLE = error('map_pack_unreadable', "A local map pack couldn't be read.", 'Reinstall the pack, then reopen Korvane.');
const REOPEN = 'Reopen Korvane. If it repeats, install the latest version.';

export const MAP_GL_LOST = error(
  'map_gl_lost',
  'The map lost its graphics context.',
  'The map will recover automatically. If it stays blank, reopen the window.',
  true,
);

/** What the map library's "error" event carries, as far as it is read here. */
export interface MapErrorEvent {
  error?: { mapFaultKind?: string; status?: number } | null;
  sourceId?: string;
  tile?: { tileID?: { canonical?: { x: number; y: number; z: number } } };
}

export function classifyMapFault(event: MapErrorEvent): AppError {
  const kind = event.error?.mapFaultKind;
  if (kind === 'map_pack_unreadable') return PACK_UNREADABLE;
  if (kind === 'map_style_invalid') return error('map_style_invalid', 'The map style requested an invalid tile.', REOPEN);
  if (event.sourceId === 'remote') {
    return event.error?.status === 429
      ? error('map_tiles_rate_limited', 'The map server is receiving too many requests from this network.', 'Blank areas will fill in on their own within a minute.', true)
      : error('map_tiles_unreachable', "Online map tiles couldn't be loaded.", 'Check your connection. Local map packs will keep working.', true);
  }
  if (event.sourceId?.startsWith('pack')) return PACK_UNREADABLE;
  return error('map_style_invalid', "The map style couldn't be rendered.", REOPEN);
}

/** Lets a kind through at most once per interval. */
export class FaultThrottle {
  #last = new Map<string, number>();
  constructor(private readonly now: () => number = () => Date.now()) {}

  /** Whether a fault of this kind should be reported now (and notes it when so). */
  admit(kind: string): boolean {
    const now = this.now();
    const last = this.#last.get(kind);
    if (last !== undefined && now - last < FAULT_INTERVAL_MS) return false;
    this.#last.set(kind, now);
    return true;
  }
}

export interface TileCoord {
  x: number;
  y: number;
  z: number;
}

/** Collects rate-limited tiles; the first one queued starts one timer that refreshes them all. */
export class RateLimitRetry {
  #pending: TileCoord[] = [];
  #timer: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly refresh: (tiles: TileCoord[]) => void) {}

  queue(tile: TileCoord): void {
    this.#pending.push(tile);
    if (this.#timer !== null) return;
    this.#timer = setTimeout(() => {
      this.#timer = null;
      const tiles = this.#pending;
      this.#pending = [];
      this.refresh(tiles);
    }, RATE_LIMIT_RETRY_MS);
  }

  dispose(): void {
    if (this.#timer !== null) clearTimeout(this.#timer);
    this.#timer = null;
    this.#pending = [];
  }
}
