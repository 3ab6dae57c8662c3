// The one line under the Routes panel that says how the planned route will play.
import type { PackDownload } from '../core/types';
import type { RouteLeg } from './planner.svelte';

const COVERAGE = 'Routes follow roads wherever a region pack covers them.';

export function formatBytes(bytes: number): string {
  if (bytes < 1000) return `${Math.max(0, Math.round(bytes))} B`;
  if (bytes < 1_000_000) return `${Math.round(bytes / 1000)} KB`;
  return `${(bytes / 1_000_000).toFixed(1)} MB`;
}

export interface StatusInputs {
  ready: boolean;
  routing: boolean;
  legs: readonly RouteLeg[];
  pack: string | null;
  download: PackDownload | null;
}

export function statusLine({ ready, routing, legs, pack, download }: StatusInputs): string {
  if (!ready) return COVERAGE;
  if (download?.state === 'downloading') return `Downloading road data for ${download.name} (${formatBytes(download.bytes)})…`;
  if (download?.state === 'failed' && download.reason) {
    const { message, hint, kind } = download.reason;
    return `Road data for ${download.name} failed: ${message} ${hint} (${kind})`;
  }
  if (routing) return 'Finding roads…';
  if (legs.length === 0) return COVERAGE;
  const direct = legs.filter((leg) => leg.kind === 'direct');
  if (direct.length === 0) return pack ? `Following roads in ${pack}.` : 'Following roads.';
  if (direct.length === legs.length) {
    return direct.some((leg) => leg.reason === 'no_pack')
      ? 'No region pack covers this area, so the route plays as straight lines.'
      : 'No road path between these waypoints, so the route plays direct.';
  }
  const n = direct.length;
  return `Following roads, except ${n} ${n === 1 ? 'stretch plays' : 'stretches play'} direct.`;
}
