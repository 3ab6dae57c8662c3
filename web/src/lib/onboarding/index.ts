// The page's one onboarding guide, loaded when the page script starts.
import { readRecord, STORAGE_KEYS, writeRecord } from '../shell/storage';
import { loadOnboarding, OnboardingGuide } from './guide.svelte';

const params = new URLSearchParams(globalThis.location?.search ?? '');

export const onboarding = new OnboardingGuide(loadOnboarding(readRecord(STORAGE_KEYS.onboarding), params), Boolean(params.get('onboarding')));

onboarding.persist((record) => writeRecord(STORAGE_KEYS.onboarding, record));

export { OnboardingGuide, loadOnboarding } from './guide.svelte';
export * from './steps';
