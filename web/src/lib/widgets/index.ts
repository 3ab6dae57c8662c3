export { default as ActionButton } from './ActionButton.svelte';
export { default as CheckMark } from './CheckMark.svelte';
export { default as CrossMark } from './CrossMark.svelte';
export { default as LogoMark } from './LogoMark.svelte';
export { default as ProgressBar } from './ProgressBar.svelte';
export { default as ReportCard } from './ReportCard.svelte';
export { default as Spinner } from './Spinner.svelte';
export { default as SwitchRow } from './SwitchRow.svelte';
export { CONNECT_STAGES, EMPTY_ENVELOPE, STAGE_LABELS, progressFraction } from './constants';
