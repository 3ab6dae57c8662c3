// The preview core's sample phone and texts. They look like the core's answers; none of them is
// ever shown inside the application.
import type { AppError, ConfigDto, DeviceRow, MapSourceDto, RouteStatus } from '../types';

export const SAMPLE_UDID = '00008101-000A4D2E1E88001E';

export const SAMPLE_PHONE: DeviceRow = {
  udid: SAMPLE_UDID,
  name: 'iPhone',
  model: 'iPhone 12',
  ios: '17.5.1',
  transport: 'usb',
  supported: true,
  unavailable: null,
};

export const SECOND_PHONE: DeviceRow = {
  udid: '00008110-001C28E03C38801E',
  name: 'Work iPhone',
  model: 'iPhone 13 mini',
  ios: '18.1',
  transport: 'usb',
  supported: true,
  unavailable: null,
};

export const SAMPLE_CONFIG: ConfigDto = {
  attempts_before_fault: 3,
  tick_ms: 1000,
  clear_on_connect: false,
  clear_on_quit: true,
};

export const SAMPLE_FOLDER = '/home/preview/Downloads/DeveloperDiskImage';

function error(kind: string, message: string, hint: string, transient = false): AppError {
  return { kind, message, hint, transient };
}

/** Reasons by the word that follows a link word in the `mock` parameter. */
export const SAMPLE_REASONS: Record<string, AppError> = {
  tunnel: error('tunnel_failed', 'The software tunnel to the iPhone closed.', 'Keep the iPhone unlocked and connected.', true),
  locked: error('device_locked', 'The iPhone is locked.', 'Unlock the iPhone, then try again.', true),
  devmode: error('developer_mode_off', 'Developer Mode is off on this iPhone.', 'Turn on Developer Mode in Settings, Privacy & Security.'),
  ddi: error('ddi_missing', 'No developer disk image matches this iPhone.', 'Import the disk image folder in Settings.'),
  trust: error('not_trusted', 'This computer is not trusted by the iPhone.', 'Unlock the iPhone and tap Trust.'),
};

export const DEVICE_LIST_ERRORS: Record<string, AppError> = {
  muxd: error('muxd_unavailable', 'The phone connection service is not running.', 'Install usbmuxd, then reconnect the iPhone.'),
  no_apple: error('apple_devices_missing', 'The phone connection service is not installed.', 'Install usbmuxd, then reconnect the iPhone.'),
};

export const SAMPLE_FAILURE: AppError = error(
  'preview_failure',
  'The preview was asked to fail here.',
  'Remove the fails parameter from the address to see the normal answer.',
);

export function sampleRoute(elapsed: number): RouteStatus {
  const length = 4200;
  const speed = 11.2;
  const travelled = Math.min(length, elapsed * speed);
  return {
    fix: {
      coordinate: { latitude: 38.8114 + travelled * 1e-6, longitude: -89.9532 - travelled * 2e-6 },
      speed_mps: speed,
      bearing_deg: 298,
      progress: travelled / length,
      distance_travelled_m: travelled,
    },
    elapsed_secs: elapsed,
    mode: 'driving',
    completion: 'stay_at_end',
    length_m: length,
    remaining_secs: Math.max(0, (length - travelled) / speed),
    finished: travelled >= length,
  };
}

/** A build without map packs: the world basemap only, as the core answers without tiles. */
export const SAMPLE_MAP_SOURCE: MapSourceDto = {
  schema: 'none',
  packs: [],
  overview: null,
  tiles: [],
  min_zoom: 0,
  max_zoom: 18,
  glyphs: '/glyphs/{fontstack}/{range}.pbf',
  bounds: null,
  center: null,
  attribution: '',
  degraded: null,
};
