import { invokeCommand, listenEvent } from '../core';
import { PageStore } from './pageStore.svelte';

/** The page's one store, created when the page script loads. */
export const store = new PageStore({ invokeCommand, listenEvent });

export { PageStore } from './pageStore.svelte';
export type { Notice, Tier } from './notices';
