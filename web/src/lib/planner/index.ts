import { invokeCommand } from '../core';
import { preferences } from '../preferences';
import { RoutePlanner } from './planner.svelte';

/** The page's one route planner, created after the preferences have loaded. */
export const planner = new RoutePlanner(invokeCommand, preferences);

export { RoutePlanner, pathLength, type RouteLeg, type RoutePlan } from './planner.svelte';
export { formatBytes, statusLine } from './status';
