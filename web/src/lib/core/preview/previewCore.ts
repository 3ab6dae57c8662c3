// A stand-in for the core when the page is opened outside a shell (the Vite dev server, a plain
// file): it answers the commands the page calls with values shaped like the core's, and sends the
// events the page listens to. It is a development aid; inside the application it is never reached.
import type { CoreBackend } from '../backend';
import type { ConfigDto, ConnectStage, DeviceList, ReportsStatus, SessionEnvelope, SessionState } from '../types';
import { SAMPLE_CONFIG, SAMPLE_FAILURE, SAMPLE_FOLDER, SAMPLE_MAP_SOURCE, SAMPLE_UDID, sampleRoute } from './samples';
import { readScenario } from './scenario';

/** Pause before the preview answers a command that talks to a phone, in milliseconds. */
const PHONE_DELAY_MS = 180;
/** Time the preview spends on each connection stage, in milliseconds. */
const STAGE_MS = 350;
const STAGES: readonly ConnectStage[] = ['developer_mode', 'disk_image', 'tunnel', 'dvt', 'location'];

type Handler = (payload: unknown) => void;

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export function previewBackend(params: URLSearchParams): CoreBackend {
  const scenario = readScenario(params);
  const handlers = new Map<string, Set<Handler>>();
  const sessions = new Map<string, SessionEnvelope>();
  const devices: DeviceList = scenario.devices;
  let epoch = 0;
  let watching = false;
  let config: ConfigDto = { ...SAMPLE_CONFIG };
  const reports: ReportsStatus = {
    enabled: true,
    notice_seen: scenario.reportsNoticeSeen,
    service_configured: scenario.reportsServiceConfigured,
  };

  function emit(event: string, payload: unknown): void {
    for (const handler of handlers.get(event) ?? []) handler(structuredClone(payload));
  }

  function publish(udid: string, sessionEpoch: number, state: SessionState): void {
    const current = sessions.get(udid);
    if (!current || current.epoch !== sessionEpoch) return;
    const envelope: SessionEnvelope = { attached: true, udid, epoch: sessionEpoch, state };
    sessions.set(udid, envelope);
    emit('session://state', envelope);
  }

  function openSession(udid: string, state: SessionState): SessionEnvelope {
    epoch += 1;
    const envelope: SessionEnvelope = { attached: true, udid, epoch, state };
    sessions.set(udid, envelope);
    return envelope;
  }

  async function walkStages(udid: string, sessionEpoch: number): Promise<void> {
    for (const stage of STAGES) {
      publish(udid, sessionEpoch, { link: { link: 'connecting', stage }, live: { source: 'idle' }, suspended: null });
      await sleep(STAGE_MS);
    }
    publish(udid, sessionEpoch, { link: { link: 'ready' }, live: { source: 'idle' }, suspended: null });
  }

  function closeSessions(udid: string | null): SessionEnvelope[] {
    const closed: SessionEnvelope[] = [];
    for (const [key, envelope] of sessions) {
      if (udid !== null && key !== udid) continue;
      sessions.delete(key);
      closed.push({ attached: false, udid: key, epoch: envelope.epoch, state: null });
    }
    return closed;
  }

  function requireSessions(): void {
    if (sessions.size === 0) {
      throw { kind: 'no_session', message: 'No iPhone is connected.', hint: 'Connect an iPhone first.', transient: false };
    }
  }

  function setLive(live: SessionState['live']): void {
    for (const envelope of sessions.values()) {
      if (envelope.state) publish(envelope.udid!, envelope.epoch, { ...envelope.state, live });
    }
  }

  const answers: Record<string, (args: Record<string, unknown>) => unknown> = {
    host_platform: () => 'linux',
    app_version: () => '0.3.5',
    devices_list: () => devices,
    devices_watching: () => watching,
    devices_watch_start: () => {
      watching = true;
      return null;
    },
    devices_watch_stop: () => {
      watching = false;
      return null;
    },
    device_known: () => true,
    session_snapshot: () => [...sessions.values()],
    session_open: async (args) => {
      const udid = String(args.udid);
      await sleep(PHONE_DELAY_MS);
      const closed = sessions.get(udid);
      if (closed) emit('session://state', { attached: false, udid, epoch: closed.epoch, state: null });
      const envelope = openSession(udid, { link: { link: 'connecting', stage: 'developer_mode' }, live: { source: 'idle' }, suspended: null });
      void walkStages(udid, envelope.epoch);
      return envelope;
    },
    session_close: (args) => closeSessions((args.udid as string | null | undefined) ?? null),
    set_location: async (args) => {
      requireSessions();
      await sleep(PHONE_DELAY_MS);
      setLive({ source: 'quick', coordinate: args.at as { latitude: number; longitude: number } });
      return null;
    },
    start_route: async () => {
      requireSessions();
      await sleep(PHONE_DELAY_MS);
      playRoute();
      return null;
    },
    deactivate: () => {
      requireSessions();
      setLive({ source: 'idle' });
      return null;
    },
    resume: () => null,
    reconnect: () => null,
    reset: () => null,
    developer_mode_reveal: () => sleep(PHONE_DELAY_MS).then(() => null),
    config_get: () => config,
    config_set: (args) => {
      const next = args.config as ConfigDto;
      config = {
        ...next,
        tick_ms: Math.min(10000, Math.max(200, next.tick_ms)),
        attempts_before_fault: Math.max(1, next.attempts_before_fault),
      };
      return config;
    },
    packs_dir: () => '/home/preview/.local/share/com.korvane.desktop/packs',
    map_source: () => SAMPLE_MAP_SOURCE,
    map_near: () => ({ latitude: 52.52, longitude: 13.405, precision: 'city' }),
    places_reverse: () => 'Alexanderplatz 1, 10178 Berlin',
    here_locate: () => sleep(PHONE_DELAY_MS).then(() => ({ coordinate: { latitude: 52.5219, longitude: 13.4132 }, accuracy_m: 80, source: 'network' })),
    services_configured: () => scenario.services,
    diagnostics_status: () => reports,
    diagnostics_set_enabled: (args) => {
      reports.enabled = Boolean(args.enabled);
      return reports;
    },
    diagnostics_notice_seen: () => {
      reports.notice_seen = true;
      return reports;
    },
    diagnostics_note: () => null,
    diagnostics_surface: () => null,
  };

  let routeTimer: ReturnType<typeof setInterval> | undefined;
  function playRoute(): void {
    clearInterval(routeTimer);
    let elapsed = 0;
    setLive({ source: 'route', ...sampleRoute(elapsed) });
    routeTimer = setInterval(() => {
      elapsed += 1;
      const route = sampleRoute(elapsed);
      setLive({ source: 'route', ...route });
      if (route.finished) clearInterval(routeTimer);
    }, 1000);
  }

  if (scenario.session) openSession(SAMPLE_UDID, scenario.session);
  if (scenario.routePlays) playRoute();

  return {
    async invoke(cmd, args = {}) {
      if (scenario.fails.has(cmd)) {
        await sleep(PHONE_DELAY_MS);
        throw SAMPLE_FAILURE;
      }
      const answer = answers[cmd];
      if (!answer) throw `Command ${cmd} not found`;
      return structuredClone(await answer(args));
    },
    async listen(event, handler) {
      const set = handlers.get(event) ?? new Set<Handler>();
      handlers.set(event, set);
      set.add(handler);
      queueMicrotask(() => {
        if (event === 'session://state') for (const envelope of sessions.values()) handler(structuredClone(envelope));
        if (event === 'devices://changed') handler(structuredClone(devices));
      });
      return () => set.delete(handler);
    },
    pickFolder: async () => SAMPLE_FOLDER,
    packSchemeUrl: (path) => `/pack/${encodeURIComponent(path)}`,
  };
}
