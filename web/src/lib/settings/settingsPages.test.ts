import { fireEvent, render, screen, waitFor } from '@testing-library/svelte';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { settle } from '../../test/fakeCore';
import { layer, testCore } from '../../test/testCore';
import type { BuildServices, ConfigDto, UpdateStatus } from '../core/types';
import { PageStore } from '../store';
import AboutPage from './AboutPage.svelte';
import DevicePage from './DevicePage.svelte';
import FeedbackPage from './FeedbackPage.svelte';
import { canSendFeedback, charactersLeft, feedbackContext, updateStatusText } from './texts';
import UpdatesPage from './UpdatesPage.svelte';

vi.mock('../core', async (original) => ({ ...(await original()), ...(await import('../../test/testCore')).layer }));

const CONFIG: ConfigDto = { attempts_before_fault: 3, tick_ms: 1000, clear_on_connect: false, clear_on_quit: true };
const NO_SERVICES: BuildServices = { disk_images: false, updates: false, feedback: false, support_mail: false, support_site: false };
const NOT_BUILT = { kind: 'not_available', message: 'This is not available yet.', hint: 'Update Korvane.', transient: false };

function status(patch: Partial<UpdateStatus>): UpdateStatus {
  return { state: 'idle', trigger: 'background', version: null, notes: null, downloaded: 0, total: null, checked_at: null, reason: null, ...patch };
}

function makeStore(): PageStore {
  return new PageStore(layer);
}

function callsOf(cmd: string) {
  return testCore.calls.filter((call) => call.cmd === cmd);
}

beforeEach(() => {
  testCore.calls.length = 0;
  testCore.dialogs.length = 0;
  testCore.folder = null;
  for (const cmd of ['diagnostics_note', 'app_version', 'packs_dir', 'diagnostics_status', 'diagnostics_set_enabled']) testCore.reject(cmd, NOT_BUILT);
  testCore.answer('diagnostics_note', null);
  testCore.answer('config_set', (args: Record<string, unknown>) => args.config);
  testCore.answer('ddi_path', { path: null, reason: { kind: 'ddi_not_found', message: 'No image.', hint: 'Connect to the internet once.', transient: false } });
});

describe('Device page', () => {
  it('sends nothing before the session settings are loaded', async () => {
    const store = makeStore();
    render(DevicePage, { store });
    await fireEvent.click(screen.getByRole('radio', { name: 'Leave it set' }));
    await fireEvent.click(screen.getByRole('radio', { name: '5' }));
    expect((screen.getByRole('switch') as HTMLButtonElement).disabled).toBe(true);
    expect(callsOf('config_set')).toEqual([]);
  });

  it('sends the whole settings with the one field changed', async () => {
    const store = makeStore();
    store.config = CONFIG;
    render(DevicePage, { store });
    expect(screen.getByRole('radio', { name: '3' }).getAttribute('aria-checked')).toBe('true');
    await fireEvent.click(screen.getByRole('radio', { name: 'Leave it set' }));
    await settle();
    expect(callsOf('config_set').at(-1)!.args).toEqual({ config: { ...CONFIG, clear_on_quit: false } });
    expect(screen.getByRole('radio', { name: 'Leave it set' }).getAttribute('aria-checked')).toBe('true');
    await fireEvent.click(screen.getByRole('switch', { name: /Release the location/ }));
    await settle();
    expect(callsOf('config_set').at(-1)!.args).toEqual({ config: { ...CONFIG, clear_on_quit: false, clear_on_connect: true } });
  });

  it('shows the disk image, imports a chosen folder and ignores a cancelled picker', async () => {
    const store = makeStore();
    render(DevicePage, { store });
    expect(await screen.findByText('None found on this computer.')).toBeTruthy();
    expect(screen.getByText('Connect to the internet once.')).toBeTruthy();

    await fireEvent.click(screen.getByRole('button', { name: 'Import folder' }));
    await settle();
    expect(testCore.dialogs).toEqual(['Choose the Developer Disk Image folder']);
    expect(callsOf('ddi_import')).toEqual([]);

    testCore.folder = '/home/me/ddi';
    testCore.answer('ddi_import', { path: '/cache/ddi/abc', reason: null });
    await fireEvent.click(screen.getByRole('button', { name: 'Import folder' }));
    expect(await screen.findByText('/cache/ddi/abc')).toBeTruthy();
    expect(callsOf('ddi_import')[0]!.args).toEqual({ path: '/home/me/ddi' });
    expect(screen.getByRole('button', { name: 'Import another build' })).toBeTruthy();
    expect(store.notices.map((notice) => notice.message)).toEqual(['Developer disk image imported.']);
  });

  it('in a build without a download service, says to import the folder from Xcode', async () => {
    const store = makeStore();
    store.services = NO_SERVICES;
    render(DevicePage, { store });
    expect(await screen.findByText('None found on this computer.')).toBeTruthy();
    expect(screen.queryByText('Connect to the internet once.')).toBeNull();
    expect(screen.getByText(/This build doesn't download it. Copy the developer disk image folder from Xcode/)).toBeTruthy();
    expect(screen.queryByText(/instead of the download/)).toBeNull();
    expect(screen.getByRole('button', { name: 'Import folder' })).toBeTruthy();
  });

  it('reports a failed import and a failed check', async () => {
    testCore.reject('ddi_path', NOT_BUILT);
    testCore.folder = 'relative';
    const refused = { kind: 'ddi_import_invalid', message: "The path isn't absolute.", hint: 'Choose again.', transient: false };
    testCore.reject('ddi_import', refused);
    const store = makeStore();
    render(DevicePage, { store });
    expect(await screen.findByText("Couldn't be checked.")).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: 'Import folder' }));
    await waitFor(() => expect(store.lastError).toEqual(refused));
    expect(store.notices[0]!.tier).toBe('fault');
  });
});

describe('Updates page', () => {
  it.each([
    [null, 'Korvane checks for updates on its own.'],
    [status({}), 'Korvane checks for updates on its own.'],
    [status({ checked_at: 1_700_000_000 }), 'Up to date.'],
    [status({ state: 'checking' }), 'Checking for updates…'],
    [status({ state: 'downloading', version: '1.4.0' }), 'Downloading 1.4.0…'],
    [status({ state: 'downloading' }), 'Downloading an update…'],
    [status({ state: 'ready', version: '1.4.0' }), '1.4.0 is ready. It installs when you close Korvane.'],
    [status({ state: 'ready' }), 'An update is ready. It installs when you close Korvane.'],
    [status({ state: 'failed', reason: { ...NOT_BUILT, message: 'The update service is down.' } }), 'The update service is down.'],
    [status({ state: 'failed' }), "Couldn't check for updates."],
  ])('%j reads %s', (record, text) => {
    expect(updateStatusText(record)).toBe(text);
  });

  it('shows notes only for a ready update that has them, and survives commands not built yet', async () => {
    testCore.reject('update_status', NOT_BUILT);
    testCore.reject('update_check_now', NOT_BUILT);
    const store = makeStore();
    render(UpdatesPage, { store });
    expect(await screen.findByText('Unavailable')).toBeTruthy();
    expect(screen.getByText('Not yet')).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: 'Check now' }));
    await settle();
    expect(store.notices).toEqual([]);
    expect(screen.getByText(/Updates download in the background/)).toBeTruthy();

    store.update = status({ state: 'ready', version: '2.0.0', notes: 'Faster routes.' });
    await settle();
    expect(screen.getByText('Faster routes.')).toBeTruthy();
    expect(screen.queryByText(/Updates download in the background/)).toBeNull();
  });

  it('in a build without an updater, says so and offers no check', async () => {
    testCore.answer('update_status', status({ state: 'failed', checked_at: 1_700_000_000 }));
    const store = makeStore();
    store.services = NO_SERVICES;
    render(UpdatesPage, { store });
    await settle();
    expect(screen.getByText('This build has no updater.')).toBeTruthy();
    expect(screen.getByText(/^Download the current version from /)).toBeTruthy();
    expect(screen.queryByText('Last checked')).toBeNull();
    expect(screen.queryByText(/Updates download in the background/)).toBeNull();
    expect(screen.queryByRole('button', { name: 'Check now' })).toBeNull();
  });

  it('stores the answer of a check and holds the button while it runs', async () => {
    testCore.answer('update_status', status({ state: 'downloading', version: '2.0.0' }));
    testCore.answer('update_check_now', status({ checked_at: 1_700_000_000 }));
    const store = makeStore();
    render(UpdatesPage, { store });
    expect(await screen.findByText('Downloading 2.0.0…')).toBeTruthy();
    expect((screen.getByRole('button', { name: 'Check now' }) as HTMLButtonElement).disabled).toBe(true);
    store.update = status({});
    await settle();
    await fireEvent.click(screen.getByRole('button', { name: 'Check now' }));
    expect(await screen.findByText('Up to date.')).toBeTruthy();
  });
});

describe('Feedback page', () => {
  it.each([
    ['  nine char  ', 'idle', false],
    ['ten chars!', 'idle', true],
    ['ten chars!', 'sending', false],
    ['ten chars!', 'copied', true],
  ] as const)('%j while %s can be sent: %s', (message, state, allowed) => {
    expect(canSendFeedback(message, state)).toBe(allowed);
  });

  it('counts down from 100 characters left', () => {
    expect(charactersLeft('x'.repeat(899))).toBeNull();
    expect(charactersLeft('x'.repeat(900))).toBe(100);
    expect(charactersLeft('😀'.repeat(990))).toBe(10);
  });

  it.each([
    ['1000 emoji', '😀'.repeat(1000), '😀'.repeat(1000), '0 characters left'],
    ['1001 emoji', '😀'.repeat(1001), '😀'.repeat(1000), '0 characters left'],
    ['1001 letters', 'x'.repeat(1001), 'x'.repeat(1000), '0 characters left'],
    ['950 emoji', '😀'.repeat(950), '😀'.repeat(950), '50 characters left'],
  ])('the box takes %s as the counter counts them', async (_, typed, kept, counter) => {
    render(FeedbackPage, { store: makeStore() });
    const box = screen.getByRole('textbox') as HTMLTextAreaElement;
    expect(box.maxLength).toBe(-1);
    await fireEvent.input(box, { target: { value: typed } });
    expect(box.value).toBe(kept);
    expect(screen.getByText(counter)).toBeTruthy();
  });

  it('names what is sent along', () => {
    expect(feedbackContext(null, 'windows', null, null)).toBe('Windows, the email address on your account');
    expect(feedbackContext('1.2.0', 'linux', { model: 'iPhone 12', ios: '17.5' }, 'tunnel_failed')).toBe(
      'Korvane 1.2.0 on Linux, iPhone 12 on iOS 17.5, error code tunnel_failed, the email address on your account',
    );
  });

  it('sends the message with the device and last error, and shows each outcome', async () => {
    testCore.answer('feedback_send', 'limited');
    const store = makeStore();
    store.lastError = { ...NOT_BUILT, kind: 'tunnel_failed' };
    render(FeedbackPage, { store });
    const box = screen.getByRole('textbox');
    const send = screen.getByRole('button', { name: 'Send' }) as HTMLButtonElement;
    await fireEvent.input(box, { target: { value: 'It stopped.' } });
    expect(send.disabled).toBe(false);
    await fireEvent.click(send);
    expect(await screen.findByText(/A few messages have already been sent/)).toBeTruthy();
    expect(callsOf('feedback_send')[0]!.args).toEqual({ message: 'It stopped.', device: null, fault: 'tunnel_failed' });
    testCore.answer('feedback_send', 'sent');
    await fireEvent.click(screen.getByRole('button', { name: 'Try sending again' }));
    expect(await screen.findByText('Thanks. Your message reached support.')).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: 'Write another' }));
    expect((screen.getByRole('textbox') as HTMLTextAreaElement).value).toBe('');
  });

  it('in a build without feedback or mail services, promises neither an account nor a draft', async () => {
    testCore.answer('feedback_send', 'copied');
    const store = makeStore();
    store.services = NO_SERVICES;
    render(FeedbackPage, { store });
    expect(screen.queryByText(/the email address on your account/)).toBeNull();
    await fireEvent.input(screen.getByRole('textbox'), { target: { value: 'It stopped.' } });
    await fireEvent.click(screen.getByRole('button', { name: 'Send' }));
    expect(await screen.findByText(/^This build doesn't send messages. Your message is on your clipboard/)).toBeTruthy();
    expect(screen.queryByText(/draft/)).toBeNull();
  });

  it('a rejection becomes a plain notice and the form stays editable', async () => {
    testCore.reject('feedback_send', NOT_BUILT);
    const store = makeStore();
    render(FeedbackPage, { store });
    await fireEvent.input(screen.getByRole('textbox'), { target: { value: 'Something broke here.' } });
    await fireEvent.click(screen.getByRole('button', { name: 'Send' }));
    await waitFor(() => expect(store.notices.map((notice) => [notice.message, notice.tier])).toEqual([[NOT_BUILT.message, 'plain']]));
    expect(screen.getByRole('button', { name: 'Send' })).toBeTruthy();
    expect((screen.getByRole('textbox') as HTMLTextAreaElement).readOnly).toBe(false);
  });
});

describe('About page', () => {
  it('shows what it can, the reports switch once known, licences and the last report', async () => {
    testCore.answer('app_version', '0.3.5');
    testCore.answer('diagnostics_status', { enabled: true, notice_seen: true, last_report: '{\n  "app": "x"\n}', last_report_at: 1_700_000_000 });
    testCore.answer('diagnostics_set_enabled', { enabled: false, notice_seen: true, last_report: null, last_report_at: null });
    testCore.reject('licenses_text', { kind: 'licenses_unavailable', message: 'The license notice is missing from this copy of the app.', hint: 'Reinstall Korvane, or read the same list at example.test/licenses.', transient: false });
    const store = makeStore();
    render(AboutPage, { store });
    expect(await screen.findByText('0.3.5')).toBeTruthy();
    expect(await screen.findByText('Unavailable')).toBeTruthy();
    await fireEvent.click(await screen.findByRole('button', { name: 'Last report sent' }));
    expect(screen.getByText(/"app": "x"/)).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: 'Back' }));

    await fireEvent.click(screen.getByRole('button', { name: 'Open source licenses' }));
    expect(await screen.findByText(/read the same list at example.test\/licenses/)).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: 'Back' }));
    testCore.answer('licenses_text', '# Notices');
    await fireEvent.click(screen.getByRole('button', { name: 'Open source licenses' }));
    expect(await screen.findByText('# Notices')).toBeTruthy();
    await fireEvent.click(screen.getByRole('button', { name: 'Back' }));

    await fireEvent.click(screen.getByRole('switch', { name: /Send error reports/ }));
    await waitFor(() => expect(store.reports?.enabled).toBe(false));
    await fireEvent.click(screen.getByRole('button', { name: 'Last report sent' }));
    expect(screen.getByText('Nothing has been sent from this computer yet.')).toBeTruthy();
  });

  it.each([
    [{ service_configured: true }, 'A report goes when pairing or connecting fails, and after a crash. Reports are anonymous.'],
    [{ service_configured: false }, 'This build sends no reports; they are kept on this computer.'],
    [{}, 'This build sends no reports; they are kept on this computer.'],
  ])('says whether reports leave this computer (%o)', async (service, hint) => {
    testCore.answer('diagnostics_status', { enabled: true, notice_seen: false, ...service });
    render(AboutPage, { store: makeStore() });
    const toggle = await screen.findByRole('switch', { name: /Send error reports/ });
    expect(toggle.textContent).toContain(hint);
  });

  it('hides the reports switch while the status is unknown', async () => {
    const store = makeStore();
    render(AboutPage, { store });
    await settle();
    expect(screen.queryByRole('switch')).toBeNull();
  });
});
