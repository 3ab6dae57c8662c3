import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Map as StubMap, Marker as StubMarker } from '../../test/maplibreStub';
import { settle } from '../../test/fakeCore';

const core = vi.hoisted(() => ({ invokeCommand: vi.fn() }));
const page = vi.hoisted(() => ({
  store: { mode: 'quick', activate: vi.fn(async () => true), report: vi.fn(), notify: vi.fn() },
}));
vi.mock('../core', () => core);
vi.mock('../store', () => page);

const { MapApi } = await import('./mapApi.svelte');
const { marks } = await import('./marks.svelte');
const { here } = await import('./points/here.svelte');

const A = { latitude: 53.55, longitude: 13.26 };
const B = { latitude: 53.56, longitude: 13.27 };

function setUp() {
  const api = new MapApi();
  const map = new StubMap({ center: [13.26, 53.55], zoom: 12 });
  const markers: StubMarker[] = [];
  api.attach(map as never, (element) => {
    const marker = new StubMarker({ element });
    marker.remove = vi.fn();
    markers.push(marker);
    return marker as never;
  });
  return { api, map, markers };
}

/** A right-click event as the map library hands it over. */
const rightClick = (point: typeof A, x = 0, y = 0) => ({ lngLat: { lat: point.latitude, lng: point.longitude }, point: { x, y } }) as never;

describe('map points', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    core.invokeCommand.mockReset();
    page.store.mode = 'quick';
    marks.clear();
  });
  afterEach(() => vi.useRealTimers());

  it('replaces the provisional pin at once on a second right-click, keeping marked pins', async () => {
    core.invokeCommand.mockResolvedValue('Somewhere 1');
    const { api, markers } = setUp();
    api.rightClick(rightClick(A));
    api.markSelected();
    api.rightClick(rightClick(A));
    api.rightClick(rightClick(B));
    const [, marked, first, second] = markers;
    expect(marked?.getElement().classList.contains('pin--marked')).toBe(true);
    expect(marked?.remove).not.toHaveBeenCalled();
    expect(first?.remove).toHaveBeenCalledOnce();
    expect(second?.remove).not.toHaveBeenCalled();
    expect(api.selected?.coordinate).toEqual(B);
    expect(marks.items.map((mark) => mark.coordinate)).toEqual([A]);
  });

  it('drops an address that arrives after another point was selected', async () => {
    let answerFirst: (text: string) => void = () => {};
    core.invokeCommand.mockImplementationOnce(() => new Promise((resolve) => (answerFirst = resolve)));
    core.invokeCommand.mockResolvedValueOnce('Second Street 2');
    const { api } = setUp();
    api.dropPin(A, null, false);
    api.dropPin(B, null, false);
    await settle();
    answerFirst('First Street 1');
    await settle();
    expect(api.selected).toMatchObject({ coordinate: B, address: 'Second Street 2' });
    expect(core.invokeCommand).toHaveBeenCalledWith('places_reverse', { at: A });
  });

  it('marks a point and deletes it again, pin and mark together', () => {
    const { api, markers } = setUp();
    api.dropPin(A, 'Given address', false);
    api.markSelected();
    expect(api.selected).toMatchObject({ marked: true, markId: marks.items[0]?.id });
    api.deleteSelected();
    vi.advanceTimersByTime(200);
    expect(marks.items).toEqual([]);
    expect(markers.at(-1)?.remove).toHaveBeenCalledOnce();
    expect(api.selected).toBeNull();
  });

  it('activates the selected point and closes the callout', async () => {
    const { api } = setUp();
    api.dropPin(A, 'Given address', false);
    await api.activateSelected();
    expect(page.store.activate).toHaveBeenCalledWith(A);
    expect(api.selected).toBeNull();
  });

  it('closes a loop within 18 px of the first waypoint, and adds a point at 19 px', () => {
    const { api, map } = setUp();
    const planner = { points: [A, B, B], pathGeometry: [], legs: [], add: vi.fn(), close: vi.fn() };
    api.planner = planner;
    page.store.mode = 'routes';
    map.project = () => ({ x: 100, y: 100 });
    api.rightClick(rightClick(B, 118, 100));
    expect(planner.close).toHaveBeenCalledOnce();
    api.rightClick(rightClick(B, 119, 100));
    expect(planner.add).toHaveBeenCalledWith(B, expect.any(Number));
  });

  it('locates once at a time, sizes the ring, and says when the fix lies outside the coverage', async () => {
    let answer: (fix: unknown) => void = () => {};
    core.invokeCommand.mockImplementation(() => new Promise((resolve) => (answer = resolve)));
    const { api, markers } = setUp();
    api.coverage = [0, 0, 1, 1];
    const first = api.locate();
    void api.locate();
    expect(core.invokeCommand).toHaveBeenCalledOnce();
    answer({ coordinate: A, accuracy_m: 80, source: 'network' });
    await first;
    const ring = markers[0]?.getElement().querySelector<HTMLElement>('.here__ring');
    expect(ring?.style.width).toBe('50px');
    expect(page.store.notify).toHaveBeenCalledWith(
      'This computer is outside the downloaded map coverage.',
      'The location is correct, but there are no map tiles here.',
      'plain',
    );
    vi.advanceTimersByTime(1_100);
    expect(here).toMatchObject({ phase: 'idle', fresh: true });
    vi.advanceTimersByTime(10_000);
    expect(here.fresh).toBe(false);
  });

  it.each<[string, unknown, object]>([
    ['the core\'s record', { kind: 'location_denied', message: 'm', hint: 'h', transient: false }, { kind: 'location_denied', message: 'm', hint: 'h' }],
    ['a plain-text rejection', 'Error: GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown', { kind: 'location_unavailable', message: "This computer couldn't work out where it is." }],
    ['a lost bridge', undefined, { kind: 'location_unavailable', message: "This computer couldn't work out where it is." }],
  ])('reports a failed locate under "here_locate" with %s, and returns to idle', async (_, rejection, shown) => {
    page.store.report.mockClear();
    core.invokeCommand.mockRejectedValue(rejection);
    const { api } = setUp();
    await api.locate();
    expect(page.store.report).toHaveBeenCalledWith(expect.objectContaining({ ...shown, hint: expect.stringMatching(/\S/) }), 'here_locate');
    expect(here.phase).toBe('idle');
  });

  it('gives each pin its own address: the dropped pin clicked after a marked one asks for its own', async () => {
    const addresses = new Map([[A.latitude, 'Pin Street 1'], [B.latitude, 'Mark Street 2']]);
    core.invokeCommand.mockImplementation(async (_cmd: string, args: { at: typeof A }) => addresses.get(args.at.latitude));
    const { api, markers } = setUp();
    api.dropPin(B, null, false);
    api.markSelected();
    api.rightClick(rightClick(A));
    await settle();
    const [, marked, pin] = markers;
    marked!.getElement().click();
    await settle();
    expect(api.selected).toMatchObject({ coordinate: B, address: 'Mark Street 2' });
    pin!.getElement().click();
    await settle();
    expect(api.selected).toMatchObject({ coordinate: A, address: 'Pin Street 1' });
  });

  it('keeps a found place\'s address on its pin and asks for none', async () => {
    core.invokeCommand.mockResolvedValue('Mark Street 2');
    const { api, markers } = setUp();
    api.dropPin(B, null, false);
    api.markSelected();
    api.dropPin(A, 'Bahnhof Neubrandenburg', false);
    markers[1]!.getElement().click();
    await settle();
    core.invokeCommand.mockClear();
    markers[2]!.getElement().click();
    await settle();
    expect(api.selected).toMatchObject({ coordinate: A, address: 'Bahnhof Neubrandenburg' });
    expect(core.invokeCommand).not.toHaveBeenCalled();
  });
});

describe('the planned route', () => {
  it('is drawn while tiles are still loading', () => {
    const { api, map } = setUp();
    // MapLibre answers false here until every tile in view has arrived.
    map.isStyleLoaded = () => false;
    const addSource = vi.spyOn(map, 'addSource');
    api.drawDraft([A, B], [A, { latitude: 53.555, longitude: 13.265 }, B], [{ from: 0, to: 2, kind: 'routed' }], '#000');
    const calls = addSource.mock.calls as unknown as [string, unknown][];
    const line = calls.find(([id]) => id === 'draft-line');
    expect(line?.[1]).toMatchObject({ data: { features: [{ geometry: { coordinates: { length: 3 } } }] } });
  });

  it('adds its layers with the first point, not to a map with nothing planned', () => {
    const { api, map } = setUp();
    const addSource = vi.spyOn(map, 'addSource');
    const addLayer = vi.spyOn(map, 'addLayer');
    api.drawDraft([], [], [], '#000');
    expect(addSource).not.toHaveBeenCalled();
    expect(addLayer).not.toHaveBeenCalled();
    api.drawDraft([A], [], [], '#000');
    const calls = addSource.mock.calls as unknown as [string, unknown][];
    expect(calls.map(([id]) => id)).toEqual(['draft-line', 'draft-nodes']);
    expect(addLayer).toHaveBeenCalledTimes(3);
  });
});
