// The page's one record of what the core has told it. Views read its fields; every change from the
// core arrives through an event or a command answer and is merged here.
import type { CommandLayer } from '../core/commands';
import { asAppError } from '../core/errors';
import type {
  BuildServices,
  AppError,
  ConfigDto,
  DeviceList,
  DeviceRow,
  LinkState,
  LiveState,
  PackDownload,
  ReportsStatus,
  RoutePlanDto,
  Coordinate,
  SessionEnvelope,
  UpdateStatus,
} from '../core/types';
import { addNotice, NOTICE_LIFETIME_MS, tierOf, type Notice, type Tier } from './notices';
import { attentionEnvelope, mergeEnvelope, shownEnvelope, type Sessions } from './sessions';

export type CoreAccess = Pick<CommandLayer, 'invokeCommand' | 'listenEvent'>;

import type { SettingsPage } from '../preferences/pages';

export type AppleDevicesOutcome = 'installed' | 'restart' | 'store';

const CLOSED: LinkState = { link: 'closed' };
const IDLE: LiveState = { source: 'idle' };

export class PageStore {
  sessions: Sessions = $state.raw({});
  devices: readonly DeviceRow[] = $state.raw([]);
  devicesError: AppError | null = $state.raw(null);
  selected: string | null = $state(null);
  mode: string = $state('quick');
  config: ConfigDto | null = $state.raw(null);
  lastError: AppError | null = $state.raw(null);
  failKey: string | null = $state(null);
  failCount = $state(0);
  notices: readonly Notice[] = $state.raw([]);
  platform: string = $state('macos');
  settings: SettingsPage | null = $state(null);
  packDownload: PackDownload | null = $state.raw(null);
  update: UpdateStatus | null = $state.raw(null);
  reports: ReportsStatus | null = $state.raw(null);
  /** Which of the maker's services this build reaches; null while unknown. */
  services: BuildServices | null = $state.raw(null);
  ddiProgress: number | null = $state(null);
  appleDevicesInstalling = $state(false);
  appleDevicesProgress: number | null = $state(null);
  appleDevicesOutcome: AppleDevicesOutcome | null = $state(null);
  appleDevicesError: AppError | null = $state.raw(null);
  mapCovered = $state(false);
  started = $state(false);
  startError: AppError | null = $state.raw(null);

  readonly envelope: SessionEnvelope = $derived(shownEnvelope(this.sessions, this.selected));
  readonly attention: SessionEnvelope = $derived(attentionEnvelope(this.sessions, this.envelope));
  readonly openCount: number = $derived(Object.keys(this.sessions).length);
  readonly link: LinkState = $derived(this.envelope.state?.link ?? CLOSED);
  readonly live: LiveState = $derived(this.envelope.state?.live ?? IDLE);
  readonly suspended = $derived(this.envelope.state?.suspended ?? null);
  readonly attached: boolean = $derived(this.envelope.attached);
  readonly device: DeviceRow | null = $derived.by(() => {
    const udid = this.envelope.udid ?? this.selected;
    return this.devices.find((row) => row.udid === udid) ?? null;
  });
  readonly quickLive: boolean = $derived(this.live.source === 'quick');
  readonly routeLive: boolean = $derived(this.live.source === 'route');
  readonly canInstallAppleDevices: boolean = $derived(
    this.platform === 'windows' &&
      (this.devicesError?.kind === 'apple_devices_missing' || this.devicesError?.kind === 'muxd_unavailable') &&
      this.appleDevicesOutcome !== 'installed',
  );

  #core: CoreAccess;
  #highestEpochs = new Map<string, number>();
  #noticeCounter = 0;
  #subscribed = false;
  #booted = false;
  #lastSettings: SettingsPage = 'units';

  constructor(core: CoreAccess) {
    this.#core = core;
  }

  sessionFor(udid: string): SessionEnvelope | null {
    return this.sessions[udid] ?? null;
  }

  linkOf(udid: string): LinkState {
    return this.sessions[udid]?.state?.link ?? CLOSED;
  }

  // ---- start-up ------------------------------------------------------------------------------

  async start(): Promise<void> {
    try {
      this.platform = await this.#core.invokeCommand<string>('host_platform');
      document.documentElement.dataset.platform = this.platform;
      if (!this.#subscribed) await this.#subscribe();
    } catch (error) {
      this.startError = asAppError(
        error,
        'startup_failed',
        'Korvane could not finish starting.',
        'Reopen the app. If it repeats, contact support with this code.',
      );
      this.started = true;
      return;
    }
    void this.loadReports();
    void this.loadServices();
    this.started = true;
    await this.#boot();
  }

  async #subscribe(): Promise<void> {
    const { listenEvent } = this.#core;
    await listenEvent('session://state', (envelope) => this.mergeEnvelope(envelope));
    await listenEvent('devices://changed', (list) => this.applyDeviceList(list));
    await listenEvent('packs://download', (payload) => (this.packDownload = payload));
    await listenEvent('update://state', (payload) => (this.update = payload));
    await listenEvent('apple-devices://progress', (payload) => {
      if (this.appleDevicesInstalling) this.appleDevicesProgress = payload;
    });
    await listenEvent('ddi://progress', (payload) => (this.ddiProgress = payload));
    await listenEvent('notices://post', (notice) =>
      this.notify(notice.message, notice.hint, notice.tier, notice.persistent),
    );
    this.#subscribed = true;
  }

  async #boot(): Promise<void> {
    if (this.#booted) return;
    const { invokeCommand } = this.#core;
    try {
      this.applyDeviceList(await invokeCommand<DeviceList>('devices_list'));
      const snapshot = await invokeCommand<SessionEnvelope[]>('session_snapshot');
      this.sessions = {};
      for (const envelope of snapshot) this.mergeEnvelope(envelope);
      this.config = await invokeCommand<ConfigDto>('config_get');
      if (!(await invokeCommand<boolean>('devices_watching'))) await invokeCommand('devices_watch_start');
      this.#booted = true;
    } catch (error) {
      this.report(
        asAppError(
          error,
          'runtime_start_failed',
          'The device runtime could not start.',
          'Reconnect the iPhone, then reopen Korvane.',
        ),
      );
    }
  }

  async loadReports(): Promise<void> {
    try {
      this.reports = await this.#core.invokeCommand<ReportsStatus>('diagnostics_status');
    } catch {
      // The status stays as it was; the page works without it.
    }
  }

  async loadServices(): Promise<void> {
    try {
      this.services = await this.#core.invokeCommand<BuildServices>('services_configured');
    } catch {
      // Unknown: the page keeps the texts of a build that has the services.
    }
  }

  async setReporting(enabled: boolean): Promise<void> {
    try {
      this.reports = await this.#core.invokeCommand<ReportsStatus>('diagnostics_set_enabled', { enabled });
    } catch {
      await this.loadReports();
    }
  }

  async reportsNoticeSeen(): Promise<void> {
    // A build without a report service keeps the notice for a build that has one.
    if (this.reports?.notice_seen === true || this.reports?.service_configured === false) return;
    try {
      this.reports = await this.#core.invokeCommand<ReportsStatus>('diagnostics_notice_seen');
    } catch {
      // Asked again at the next page load.
    }
  }

  // ---- what the core tells -------------------------------------------------------------------

  mergeEnvelope(envelope: SessionEnvelope): void {
    const { sessions, merged } = mergeEnvelope(this.sessions, this.#highestEpochs, envelope);
    this.sessions = sessions;
    if (merged && envelope.state?.link.link === 'ready') this.#clearFailures();
  }

  applyDeviceList(list: DeviceList): void {
    this.devices = list.devices;
    this.devicesError = list.error;
    if (list.error === null) {
      this.appleDevicesOutcome = null;
      this.appleDevicesError = null;
    }
    if (this.selected !== null && !list.devices.some((row) => row.udid === this.selected)) this.selected = null;
    if (this.selected === null && list.devices.length === 1) this.selected = list.devices[0]!.udid;
  }

  // ---- session commands ----------------------------------------------------------------------

  async #run(cmd: string, args?: Record<string, unknown>): Promise<unknown> {
    const answer = await this.#core.invokeCommand(cmd, args);
    this.#clearFailures();
    return answer;
  }

  async #command(cmd: string, args?: Record<string, unknown>): Promise<boolean> {
    try {
      await this.#run(cmd, args);
      return true;
    } catch (error) {
      this.report(this.#asReported(error), cmd);
      return false;
    }
  }

  connect(udid: string): Promise<boolean> {
    return this.#command('session_open', { udid });
  }

  async connectAll(udids: readonly string[]): Promise<boolean> {
    const results = await Promise.all(udids.filter((udid) => !(udid in this.sessions)).map((udid) => this.connect(udid)));
    return results.every(Boolean);
  }

  async connectOnly(udid: string): Promise<boolean> {
    for (const other of Object.keys(this.sessions)) {
      if (other !== udid) await this.disconnect(other);
    }
    return this.connect(udid);
  }

  async disconnect(udid: string | null = null): Promise<boolean> {
    try {
      const closed = (await this.#run('session_close', { udid })) as SessionEnvelope[];
      for (const envelope of closed) this.mergeEnvelope(envelope);
      return true;
    } catch (error) {
      this.report(this.#asReported(error), 'session_close');
      return false;
    }
  }

  activate(at: Coordinate): Promise<boolean> {
    return this.#command('set_location', { at });
  }

  startRoute(plan: RoutePlanDto): Promise<boolean> {
    return this.#command('start_route', { plan });
  }

  deactivate(): Promise<boolean> {
    return this.#command('deactivate');
  }

  resume(): Promise<boolean> {
    return this.#command('resume');
  }

  reconnect(udid: string | null = null): Promise<boolean> {
    return this.#command('reconnect', { udid });
  }

  reset(udid: string | null = this.selected): Promise<boolean> {
    return this.#command('reset', { udid });
  }

  async resetEach(udids: readonly string[]): Promise<boolean> {
    const results = await Promise.all(udids.map((udid) => this.reset(udid)));
    return results.every(Boolean);
  }

  async setConfig(config: ConfigDto): Promise<void> {
    try {
      this.config = await this.#core.invokeCommand<ConfigDto>('config_set', { config });
    } catch (error) {
      this.report(this.#asReported(error), 'config_set');
    }
  }

  async installAppleDevices(): Promise<void> {
    if (this.appleDevicesInstalling) return;
    this.appleDevicesInstalling = true;
    this.appleDevicesProgress = null;
    this.appleDevicesError = null;
    try {
      this.appleDevicesOutcome = await this.#core.invokeCommand<AppleDevicesOutcome>('install_apple_devices');
    } catch (error) {
      const record = this.#asReported(error);
      this.appleDevicesError = record;
      if (!this.mapCovered) this.report(record);
    } finally {
      this.appleDevicesInstalling = false;
      this.appleDevicesProgress = null;
    }
  }

  // ---- settings sheet ------------------------------------------------------------------------

  openSettings(page?: SettingsPage): void {
    this.settings = page ?? this.#lastSettings;
    this.#lastSettings = this.settings;
  }

  showSettings(page: SettingsPage): void {
    this.settings = page;
    this.#lastSettings = page;
  }

  closeSettings(): void {
    this.settings = null;
  }

  // ---- failures and notices ------------------------------------------------------------------

  /** Shows a failure as a notice and counts how often in a row the same key failed. */
  report(error: AppError, key: string = error.kind): void {
    this.failCount = key === this.failKey ? this.failCount + 1 : 1;
    this.failKey = key;
    this.lastError = error;
    this.notify(error.message, error.hint, tierOf(error), !error.transient);
  }

  notify(message: string, hint: string, tier: Tier, persistent = false): void {
    if (this.mapCovered) return;
    this.#noticeCounter += 1;
    const id = this.#noticeCounter;
    this.notices = addNotice(this.notices, { id, message, hint, tier, persistent });
    if (!persistent) setTimeout(() => this.dismissNotice(id), NOTICE_LIFETIME_MS);
  }

  dismissNotice(id: number): void {
    if (this.notices.some((notice) => notice.id === id)) {
      this.notices = this.notices.filter((notice) => notice.id !== id);
    }
  }

  #clearFailures(): void {
    this.lastError = null;
    this.failKey = null;
    this.failCount = 0;
  }

  /** A rejection as an error record; a rejection text from the shell becomes a generic record. */
  #asReported(error: unknown): AppError {
    return asAppError(
      error,
      'ipc_rejected',
      'Korvane could not carry out that request.',
      'Try again. If it repeats, contact support with this code.',
    );
  }
}
