// Where this computer is, as the last locate answered, and whether that answer is fresh.
import type { HereFix } from '../../core/types';

export const HERE_FRESH_MS = 10_000;

export class HereState {
  fix: HereFix | null = $state.raw(null);
  phase: 'idle' | 'locating' = $state('idle');
  fresh = $state(false);
  #timer: ReturnType<typeof setTimeout> | null = null;

  settle(fix: HereFix): void {
    this.fix = fix;
    this.phase = 'idle';
    this.fresh = true;
    if (this.#timer !== null) clearTimeout(this.#timer);
    this.#timer = setTimeout(() => {
      this.fresh = false;
      this.#timer = null;
    }, HERE_FRESH_MS);
  }

  abandon(): void {
    this.phase = 'idle';
  }
}

export const here = new HereState();
