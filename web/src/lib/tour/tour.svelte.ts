// The first-run tour: seven steps through the main gestures, each advancing as the user does
// what its card says. Whether it was completed is kept in local storage.

export const TOUR_STEPS = ['connect', 'drop', 'callout', 'routes', 'waypoints', 'start', 'settings'] as const;

export type TourStep = (typeof TOUR_STEPS)[number];

export interface TourRecord {
  v: 1;
  complete: boolean;
}

function isTourStep(value: unknown): value is TourStep {
  return TOUR_STEPS.includes(value as TourStep);
}

export class Tour {
  complete = $state(false);
  step: TourStep = $state('connect');
  opening: TourStep = $state('connect');

  readonly number: number = $derived(TOUR_STEPS.indexOf(this.step) - TOUR_STEPS.indexOf(this.opening) + 1);
  readonly total: number = $derived(TOUR_STEPS.length - TOUR_STEPS.indexOf(this.opening));
  readonly last: boolean = $derived(this.number === this.total);

  #save: (record: TourRecord) => void;

  /** Loads the stored record; a page address with a "tour" parameter forces the tour on. */
  constructor(stored: unknown, params: URLSearchParams, save: (record: TourRecord) => void) {
    this.#save = save;
    const forced = params.get('tour');
    const record = stored as Partial<TourRecord> | null;
    this.complete = !forced && typeof record === 'object' && record !== null && record.v === 1 && record.complete === true;
    if (isTourStep(forced)) this.step = forced;
  }

  openAt(step: TourStep): void {
    this.opening = step;
    this.step = step;
  }

  go(step: TourStep): void {
    this.step = step;
  }

  /** Moves on from `step` when it is the current one; finishes after the last. */
  done(step: TourStep): void {
    if (this.complete || this.step !== step) return;
    const next = TOUR_STEPS[TOUR_STEPS.indexOf(step) + 1];
    if (next) this.step = next;
    else this.finish();
  }

  finish(): void {
    this.complete = true;
    this.#save({ v: 1, complete: true });
  }
}
