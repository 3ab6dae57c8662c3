// The onboarding guide's state: which step shows, how many connection attempts failed, and
// whether the user asked for the guide. Its progress is kept in local storage.
import type { AppError } from '../core/types';
import { isOnboardingStep, ONBOARDING_BACK, SUPPORT_AFTER_ATTEMPTS, type OnboardingStep } from './steps';

export interface OnboardingRecord {
  v: 1;
  complete: boolean;
  step: OnboardingStep;
  attempts: number;
}

const FRESH: OnboardingRecord = { v: 1, complete: false, step: 'welcome', attempts: 0 };

/** Reads the stored record and applies a page address that forces the guide. */
export function loadOnboarding(stored: unknown, params: URLSearchParams): OnboardingRecord {
  const record = { ...FRESH };
  if (typeof stored === 'object' && stored !== null && (stored as { v?: unknown }).v === 1) {
    const { complete, step, attempts } = stored as Record<string, unknown>;
    record.complete = complete === true;
    record.step = isOnboardingStep(step) ? step : 'welcome';
    record.attempts = typeof attempts === 'number' && attempts >= 0 && Number.isFinite(attempts) ? Math.floor(attempts) : 0;
  }
  const forced = params.get('onboarding');
  if (forced) {
    record.complete = false;
    if (isOnboardingStep(forced)) record.step = forced;
    const attempts = Number(params.get('attempts') ?? '');
    if (params.has('attempts') && Number.isFinite(attempts) && attempts > 0) record.attempts = Math.floor(attempts);
  }
  return record;
}

export class OnboardingGuide {
  complete = $state(false);
  step: OnboardingStep = $state('welcome');
  attempts = $state(0);
  udid: string | null = $state(null);
  revealError: AppError | null = $state.raw(null);
  readonly forced: boolean;
  #restarted = $state(false);

  readonly active: boolean = $derived(!this.complete);
  readonly overridden: boolean = $derived.by(() => this.forced || this.#restarted);
  readonly leavable: boolean = $derived(this.overridden);
  readonly backFrom: OnboardingStep | null = $derived(ONBOARDING_BACK[this.step]);
  readonly needsSupport: boolean = $derived(this.attempts >= SUPPORT_AFTER_ATTEMPTS);

  constructor(record: OnboardingRecord, forced: boolean) {
    this.complete = record.complete;
    this.step = record.step;
    this.attempts = record.attempts;
    this.forced = forced;
  }

  restart(udid: string | null = null): void {
    this.#restarted = true;
    this.complete = false;
    this.step = 'welcome';
    this.attempts = 0;
    this.udid = udid;
  }

  go(step: OnboardingStep): void {
    this.step = step;
  }

  back(): void {
    if (this.backFrom !== null) this.step = this.backFrom;
  }

  failed(): void {
    this.attempts += 1;
  }

  finish(): void {
    this.complete = true;
    this.#restarted = false;
  }

  snapshot(): OnboardingRecord {
    return { v: 1, complete: this.complete, step: this.step, attempts: this.attempts };
  }

  /** Writes the record now and after every change, until the returned function is called. */
  persist(write: (record: OnboardingRecord) => void): () => void {
    return $effect.root(() => {
      $effect(() => write(this.snapshot()));
    });
  }
}
