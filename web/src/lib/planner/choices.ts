import type { Completion, TravelMode } from '../core/types';

export const PROFILES: readonly { value: TravelMode; label: string }[] = [
  { value: 'walking', label: 'Walk' },
  { value: 'cycling', label: 'Cycle' },
  { value: 'driving', label: 'Drive' },
];

export const COMPLETIONS: readonly { value: Completion; label: string }[] = [
  { value: 'stay_at_end', label: 'Stay' },
  { value: 'loop', label: 'Loop' },
  { value: 'ping_pong', label: 'Back' },
  { value: 'reset_location', label: 'Release' },
];

export const labelOf = <T extends string>(choices: readonly { value: T; label: string }[], value: T): string =>
  choices.find((choice) => choice.value === value)?.label ?? value;
