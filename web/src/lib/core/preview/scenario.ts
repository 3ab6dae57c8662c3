// Reads the preview's scenario from the page address. Later features add their own parameters
// (map, search, onboarding, ...) beside these.
import type { BuildServices, ConnectStage, DeviceList, LinkState, SessionState } from '../types';
import { DEVICE_LIST_ERRORS, SAMPLE_PHONE, SAMPLE_REASONS, SECOND_PHONE, sampleRoute } from './samples';

export interface PreviewScenario {
  /** The sample phone's session at start; null when it has none. */
  session: SessionState | null;
  /** Whether the route scenario plays, sending a new envelope every second. */
  routePlays: boolean;
  devices: DeviceList;
  /** Commands that reject with a sample error record. */
  fails: Set<string>;
  /** Whether the diagnostics notice counts as already seen. */
  reportsNoticeSeen: boolean;
  /** Whether the build has a report service ("reports=unconfigured": none, notice unseen). */
  reportsServiceConfigured: boolean;
  /** The maker's services the build reaches ("services=none": none of them). */
  services: BuildServices;
}

const STAGES: readonly ConnectStage[] = ['developer_mode', 'disk_image', 'tunnel', 'dvt', 'location'];

function linkFor(word: string, detail: string | undefined): LinkState {
  const reason = SAMPLE_REASONS[detail ?? ''] ?? SAMPLE_REASONS.tunnel!;
  switch (word) {
    case 'connecting': {
      const stage = STAGES.find((candidate) => candidate === detail) ?? 'tunnel';
      return { link: 'connecting', stage };
    }
    case 'retrying':
      return { link: 'retrying', attempt: 2, of: 3, reason };
    case 'fault':
      return { link: 'fault', reason: { ...reason, transient: false } };
    case 'blocked':
      return { link: 'blocked', reason: SAMPLE_REASONS[detail ?? ''] ?? SAMPLE_REASONS.locked! };
    default:
      return { link: 'ready' };
  }
}

function deviceList(mock: string, devices: string | null): DeviceList {
  const listError = mock.startsWith('blocked.') ? DEVICE_LIST_ERRORS[mock.slice('blocked.'.length)] : undefined;
  if (listError) return { devices: [], error: listError };
  if (mock === 'old_ios') {
    return {
      devices: [{ ...SAMPLE_PHONE, ios: '15.8', supported: false, unavailable: { kind: 'unsupported_ios', hint: 'Update the iPhone to iOS 16 or later.' } }],
      error: null,
    };
  }
  if (devices === 'none') return { devices: [], error: null };
  if (devices === 'two') return { devices: [SAMPLE_PHONE, SECOND_PHONE], error: null };
  return { devices: [SAMPLE_PHONE], error: null };
}

const NO_SESSION = new Set(['', 'detached', 'old_ios', ...Object.keys(DEVICE_LIST_ERRORS).map((key) => `blocked.${key}`)]);

function sessionFor(mock: string): SessionState | null {
  if (NO_SESSION.has(mock)) return null;
  const ready: LinkState = { link: 'ready' };
  switch (mock) {
    case 'live.quick':
      return { link: ready, live: { source: 'quick', coordinate: { latitude: 48.8584, longitude: 2.2945 } }, suspended: null };
    case 'live.route':
      return { link: ready, live: { source: 'route', ...sampleRoute(0) }, suspended: null };
    case 'suspended':
      return { link: ready, live: { source: 'idle' }, suspended: sampleRoute(93.75) };
  }
  const [word = '', detail] = mock.split('.');
  return { link: linkFor(word, detail), live: { source: 'idle' }, suspended: null };
}

function servicesFor(present: boolean): BuildServices {
  return { disk_images: present, updates: present, feedback: present, support_mail: present, support_site: present };
}

export function readScenario(params: URLSearchParams): PreviewScenario {
  const mock = params.get('mock') ?? '';
  return {
    session: sessionFor(mock),
    routePlays: mock === 'live.route',
    devices: deviceList(mock, params.get('devices')),
    fails: new Set((params.get('fails') ?? '').split(',').filter(Boolean)),
    reportsNoticeSeen: !['unseen', 'unconfigured'].includes(params.get('reports') ?? ''),
    reportsServiceConfigured: params.get('reports') !== 'unconfigured',
    services: servicesFor(params.get('services') !== 'none'),
  };
}
