// Plays the connection stages one at a time, each on show for at least STAGE_MIN_MS, so that a
// fast connection still reads as progress and a failure never flashes past.
import type { LinkState } from '../core/types';
import { CONNECT_STAGES } from '../widgets/constants';

export const REEL_START_MS = 420;
export const STAGE_MIN_MS = 2500;
export const STAGE_LEAVE_MS = 200;

const LAST_STAGE = CONNECT_STAGES.length - 1;

export class StageReel {
  index = $state(-1);
  leaving = $state(false);
  done = $state(false);
  failed = $state(-1);
  settled = $state(false);

  #reached = 0;
  #shownLongEnough = false;
  #failurePending = false;
  #timer: ReturnType<typeof setTimeout> | undefined;
  readonly #startMs: number;
  readonly #leaveMs: number;

  constructor(reducedMotion: boolean) {
    this.#startMs = reducedMotion ? 0 : REEL_START_MS;
    this.#leaveMs = reducedMotion ? 0 : STAGE_LEAVE_MS;
  }

  start(): void {
    if (this.index >= 0 || this.failed >= 0) return;
    if (this.#startMs === 0) this.#show(0);
    else this.#after(this.#startMs, () => this.#show(0));
  }

  observe(link: LinkState): void {
    if (this.failed >= 0 || this.#failurePending) return;
    if (link.link === 'connecting') this.#reached = Math.max(this.#reached, CONNECT_STAGES.indexOf(link.stage));
    else if (link.link === 'ready') this.#reached = CONNECT_STAGES.length;
    this.#refresh();
  }

  fail(): void {
    if (this.failed >= 0 || this.#failurePending) return;
    this.#failurePending = true;
    if (this.#shownLongEnough) this.#showFailure();
  }

  stop(): void {
    clearTimeout(this.#timer);
  }

  reset(): void {
    this.stop();
    this.index = -1;
    this.leaving = false;
    this.done = false;
    this.failed = -1;
    this.settled = false;
    this.#reached = 0;
    this.#shownLongEnough = false;
    this.#failurePending = false;
  }

  #after(ms: number, action: () => void): void {
    clearTimeout(this.#timer);
    this.#timer = setTimeout(action, ms);
  }

  #show(stage: number): void {
    this.index = stage;
    this.#shownLongEnough = false;
    this.#refresh();
    this.#after(STAGE_MIN_MS, () => {
      this.#shownLongEnough = true;
      if (this.#failurePending) this.#showFailure();
      else this.#advance();
    });
  }

  #refresh(): void {
    if (this.index < 0 || this.#failurePending) return;
    this.done = this.#reached > this.index;
    this.#advance();
  }

  #advance(): void {
    if (this.failed >= 0 || this.leaving || !this.#shownLongEnough || this.#reached <= this.index) return;
    const next = () => {
      this.leaving = false;
      if (this.index === LAST_STAGE) this.settled = true;
      else this.#show(this.index + 1);
    };
    if (this.#leaveMs === 0) return next();
    this.leaving = true;
    this.#after(this.#leaveMs, next);
  }

  #showFailure(): void {
    this.stop();
    this.#failurePending = false;
    this.failed = Math.max(0, this.index);
    this.index = this.failed;
    this.leaving = false;
    this.done = false;
  }
}
