// The shapes the core exchanges with the page. Values are always metres, metres per second and
// decimal degrees; the page converts for display only.

export interface AppError {
  kind: string;
  message: string;
  hint: string;
  transient: boolean;
}

export interface Coordinate {
  latitude: number;
  longitude: number;
}

export type ConnectStage = 'developer_mode' | 'disk_image' | 'tunnel' | 'dvt' | 'location';

export type LinkState =
  | { link: 'connecting'; stage: ConnectStage }
  | { link: 'ready' }
  | { link: 'retrying'; attempt: number; of: number; reason: AppError }
  | { link: 'fault'; reason: AppError }
  | { link: 'blocked'; reason: AppError }
  | { link: 'closed' };

export type TravelMode = 'walking' | 'cycling' | 'driving';
export type Completion = 'stay_at_end' | 'reset_location' | 'ping_pong' | 'loop';

export interface RouteFix {
  coordinate: Coordinate;
  speed_mps: number;
  bearing_deg: number;
  progress: number;
  distance_travelled_m: number;
}

export interface RouteStatus {
  fix: RouteFix;
  elapsed_secs: number;
  mode: TravelMode;
  completion: Completion;
  length_m: number;
  /** null when the route never ends (the core writes non-finite numbers as null) */
  remaining_secs: number | null;
  finished: boolean;
}

export type LiveState =
  | { source: 'idle' }
  | { source: 'quick'; coordinate: Coordinate }
  | ({ source: 'route' } & RouteStatus);

export interface SessionState {
  link: LinkState;
  live: LiveState;
  suspended: RouteStatus | null;
}

export interface SessionEnvelope {
  attached: boolean;
  udid: string | null;
  epoch: number;
  state: SessionState | null;
}

export type UnavailableKind =
  | 'locked'
  | 'not_trusted'
  | 'trust_pending'
  | 'unsupported_ios'
  | 'network_only'
  | 'unreadable';

export interface DeviceRow {
  udid: string;
  name: string;
  model: string;
  ios: string;
  transport: 'usb' | 'network';
  supported: boolean;
  unavailable: { kind: UnavailableKind; hint: string } | null;
}

export interface DeviceList {
  devices: DeviceRow[];
  error: AppError | null;
}

export interface ConfigDto {
  attempts_before_fault: number;
  tick_ms: number;
  clear_on_connect: boolean;
  clear_on_quit: boolean;
}

export interface RoutePlanDto {
  points: Coordinate[];
  mode: TravelMode;
  speed_mps: number;
  completion: Completion;
  realism: unknown;
  seed: null;
}

export interface PackDownload {
  state: 'downloading' | 'ready' | 'failed';
  name: string;
  slug: string;
  bytes: number;
  reason: AppError | null;
}

export interface UpdateStatus {
  state: 'idle' | 'checking' | 'downloading' | 'ready' | 'failed';
  trigger: 'background' | 'manual';
  version: string | null;
  notes: string | null;
  downloaded: number;
  total: number | null;
  checked_at: number | null;
  reason: AppError | null;
}

/** The diagnostics status record; the page reads whether the reports notice was seen and whether
 * this build has a report service at all. */
export interface ReportsStatus {
  enabled: boolean;
  notice_seen: boolean;
  service_configured?: boolean;
  [member: string]: unknown;
}

/** Which of the maker's services this build reaches (`services_configured`). */
export interface BuildServices {
  /** The disk-image download service. */
  disk_images: boolean;
  /** The updater. */
  updates: boolean;
  /** Messages to support through the account service. */
  feedback: boolean;
  /** The support mailbox. */
  support_mail: boolean;
  /** The support pages of the maker's web site. */
  support_site: boolean;
}

/** A notice the core asks the page to show, for something a command's answer does not tell. */
export interface CoreNotice {
  message: string;
  hint: string;
  tier: 'plain' | 'warn' | 'fault';
  persistent: boolean;
}

/** Event names and their payloads. */
export interface EventPayloads {
  'session://state': SessionEnvelope;
  'devices://changed': DeviceList;
  'packs://download': PackDownload;
  'update://state': UpdateStatus;
  'apple-devices://progress': number;
  'ddi://progress': number | null;
  'notices://post': CoreNotice;
}

export type EventName = keyof EventPayloads;

/** [west, south, east, north] in decimal degrees. */
export type Bounds = [number, number, number, number];

export interface MapPackDto {
  name?: string;
  archive: string;
  schema: string;
  min_zoom: number;
  max_zoom: number;
  bounds?: Bounds | null;
  center?: [number, number, number] | null;
  attribution?: string;
}

/** The answer of `map_source`: where the map's tiles come from. */
export interface MapSourceDto {
  schema: string;
  packs: MapPackDto[];
  overview: { archive: string; min_zoom: number; max_zoom: number } | null;
  tiles: string[];
  min_zoom: number;
  max_zoom: number;
  glyphs: string | null;
  bounds: Bounds | null;
  center: [number, number, number] | null;
  attribution: string;
  degraded: AppError | null;
}

/** The answer of `map_near`: the computer's rough position. */
export interface NearDto {
  latitude: number;
  longitude: number;
  precision: string;
}

/** The answer of `here_locate`. */
export interface HereFix {
  coordinate: Coordinate;
  accuracy_m: number;
  source: string;
}
