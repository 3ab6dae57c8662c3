// The page's one tour, loaded when the page script starts.
import { readRecord, STORAGE_KEYS, writeRecord } from '../shell/storage';
import { Tour } from './tour.svelte';

export const tour = new Tour(readRecord(STORAGE_KEYS.tour), new URLSearchParams(globalThis.location?.search ?? ''), (record) => {
  writeRecord(STORAGE_KEYS.tour, record);
});

export { Tour, TOUR_STEPS, type TourStep } from './tour.svelte';
