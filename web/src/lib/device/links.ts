// How the interface names and colours a phone's link, and which documentation page helps with a
// failure.
import type { AppError, LinkState, LiveState } from '../core/types';

/** The colour class of a link: amber while it retries, red in fault, none otherwise. */
export type LinkTier = 'warn' | 'fault' | 'plain' | 'idle';

export function linkTier(link: LinkState): LinkTier {
  switch (link.link) {
    case 'retrying':
      return 'warn';
    case 'fault':
      return 'fault';
    case 'blocked':
      return 'plain';
    default:
      return 'idle';
  }
}

/** The short status word of a link; a ready link is "Live" while something plays on the phone. */
export function linkWord(link: LinkState, live: LiveState): string {
  switch (link.link) {
    case 'connecting':
      return 'Connecting';
    case 'retrying':
      return `Retrying ${link.attempt}/${link.of}`;
    case 'fault':
      return 'Fault';
    case 'blocked':
      return 'Blocked';
    case 'closed':
      return 'Closed';
    case 'ready':
      return live.source === 'idle' ? 'Ready' : 'Live';
  }
}

export function linkReason(link: LinkState): AppError | null {
  return 'reason' in link ? link.reason : null;
}

export type HelpLink = 'docs_connection' | 'docs_routes' | 'docs_home';

const CONNECTION_KEYS = ['session_open', 'session_close', 'reconnect', 'reset', 'developer_mode_reveal'];
const ROUTE_KEYS = ['set_location', 'start_route', 'deactivate', 'resume', 'here_locate'];
const CONNECTION_KINDS = [
  'muxd_unavailable',
  'no_device',
  'device_gone',
  'not_paired',
  'device_locked',
  'unsupported_ios',
  'device_error',
  'session_closed',
];
const CONNECTION_KIND_PREFIXES = ['devmode_', 'ddi_', 'tunnel_', 'apple_devices_'];
const ROUTE_KIND_PREFIXES = ['pack_', 'route_'];

/** The documentation page offered after repeated failures of one command. */
export function helpLinkFor(key: string | null, kind: string | null): HelpLink {
  if (key !== null && CONNECTION_KEYS.includes(key)) return 'docs_connection';
  if (key !== null && ROUTE_KEYS.includes(key)) return 'docs_routes';
  if (kind === null) return 'docs_home';
  if (CONNECTION_KINDS.includes(kind) || CONNECTION_KIND_PREFIXES.some((prefix) => kind.startsWith(prefix))) {
    return 'docs_connection';
  }
  if (kind === 'invalid_coordinate' || ROUTE_KIND_PREFIXES.some((prefix) => kind.startsWith(prefix))) return 'docs_routes';
  return 'docs_home';
}
