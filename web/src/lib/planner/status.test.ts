import { describe, expect, it } from 'vitest';
import type { PackDownload } from '../core/types';
import type { RouteLeg } from './planner.svelte';
import { formatBytes, statusLine, type StatusInputs } from './status';

const routed: RouteLeg = { from: 0, to: 1, length_m: 10, kind: 'routed' };
const direct = (reason: string): RouteLeg => ({ from: 1, to: 2, length_m: 10, kind: 'direct', reason });
const failed: PackDownload = {
  state: 'failed',
  name: 'Neubrandenburg',
  slug: 'neubrandenburg',
  bytes: 0,
  reason: { kind: 'pack_rate_limited', message: 'Not yet.', hint: 'Try later.', transient: true },
};
const base: StatusInputs = { ready: true, routing: false, legs: [routed], pack: 'Neubrandenburg', download: null };

describe('statusLine', () => {
  it.each<[string, Partial<StatusInputs>, string]>([
    ['not ready', { ready: false, download: failed }, 'Routes follow roads wherever a region pack covers them.'],
    [
      'downloading',
      { routing: true, download: { ...failed, state: 'downloading', bytes: 2_345_678, reason: null } },
      'Downloading road data for Neubrandenburg (2.3 MB)…',
    ],
    ['failed download', { download: failed }, 'Road data for Neubrandenburg failed: Not yet. Try later. (pack_rate_limited)'],
    ['ready download', { routing: true, download: { ...failed, state: 'ready', reason: null } }, 'Finding roads…'],
    ['no legs', { legs: [] }, 'Routes follow roads wherever a region pack covers them.'],
    ['on roads', {}, 'Following roads in Neubrandenburg.'],
    ['on roads, no pack', { pack: null }, 'Following roads.'],
    [
      'all direct, no pack',
      { legs: [direct('no_path_found'), direct('no_pack')] },
      'No region pack covers this area, so the route plays as straight lines.',
    ],
    ['all direct', { legs: [direct('no_path_found')] }, 'No road path between these waypoints, so the route plays direct.'],
    ['one direct', { legs: [routed, direct('no_path_found'), routed] }, 'Following roads, except 1 stretch plays direct.'],
    ['two direct', { legs: [routed, direct('no_pack'), direct('no_road_nearby')] }, 'Following roads, except 2 stretches play direct.'],
  ])('%s', (_, change, line) => {
    expect(statusLine({ ...base, ...change })).toBe(line);
  });
});

describe('formatBytes', () => {
  it.each([
    [-5, '0 B'],
    [999.4, '999 B'],
    [1000, '1 KB'],
    [999_499, '999 KB'],
    [1_000_000, '1.0 MB'],
    [12_345_678, '12.3 MB'],
  ])('%d', (bytes, text) => expect(formatBytes(bytes)).toBe(text));
});
