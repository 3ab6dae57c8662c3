import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { settle } from '../../test/fakeCore';
import { cacheKey, PlaceSearch, type PlaceResult, type SearchContext } from './search.svelte';

const place = (label: string, latitude = 53.5, detail: string | null = 'Neubrandenburg'): PlaceResult => ({
  label,
  detail,
  coordinate: { latitude, longitude: 13.26 },
  kind: 'place',
  distance_metres: 420,
});

describe('cacheKey', () => {
  it.each<[string, SearchContext, string]>([
    ['cafe', { bias: null, bounds: null, zoom: null }, 'cafe|world'],
    ['cafe', { bias: { latitude: 53.5649, longitude: 13.2551 }, bounds: null, zoom: 13.4 }, 'cafe|53.56,13.26,13'],
    ['cafe', { bias: { latitude: -0.001, longitude: 179.996 }, bounds: null, zoom: null }, 'cafe|-0.00,180.00,12'],
  ])('%s at %j', (query, context, key) => expect(cacheKey(query, context)).toBe(key));
});

describe('PlaceSearch', () => {
  let context: SearchContext;
  let answers: Map<string, PlaceResult[] | { kind: string; message: string; hint: string }>;
  let invoke: ReturnType<typeof vi.fn>;
  let found: PlaceResult[];
  let search: PlaceSearch;
  const searches = () => invoke.mock.calls.map(([, args]) => (args as { query: string }).query);

  beforeEach(() => {
    vi.useFakeTimers();
    localStorage.clear();
    context = { bias: { latitude: 53.56, longitude: 13.26 }, bounds: [13, 53, 14, 54], zoom: 13 };
    answers = new Map();
    invoke = vi.fn(async (_cmd: string, args: { query: string }) => {
      const answer = answers.get(args.query) ?? [];
      if (!Array.isArray(answer)) throw answer;
      return answer;
    });
    found = [];
    search = new PlaceSearch(invoke as never, () => context, (chosen) => found.push(chosen));
  });
  afterEach(() => vi.useRealTimers());

  it('waits 120 ms after the last letter and sends only the newest query, as typed', async () => {
    search.input('Ca');
    vi.advanceTimersByTime(100);
    search.input('Caf ');
    vi.advanceTimersByTime(119);
    expect(invoke).not.toHaveBeenCalled();
    expect(search.busy).toBe(true);
    vi.advanceTimersByTime(1);
    expect(invoke.mock.calls).toEqual([['places_search', { query: 'Caf', ...context }]]);
  });

  it('never searches one letter, and an empty box lists the recents', () => {
    search.recents = [place('Home')];
    search.input('c');
    vi.advanceTimersByTime(500);
    expect(invoke).not.toHaveBeenCalled();
    expect([search.results, search.busy]).toEqual([[], false]);
    search.input('');
    expect(search.results).toEqual([place('Home')]);
  });

  it('answers the same query at the same map position from the cache, and asks again elsewhere', async () => {
    answers.set('cafe', [place('Café Ost')]);
    search.input('cafe');
    await vi.advanceTimersByTimeAsync(120);
    search.input('');
    search.input('CAFE');
    expect(search.results).toEqual([place('Café Ost')]);
    expect(search.busy).toBe(false);
    context = { ...context, bias: { latitude: 53.564, longitude: 13.26 }, zoom: 13.4 };
    search.input('cafe');
    expect(search.busy).toBe(false);
    context = { ...context, bias: { latitude: 53.566, longitude: 13.26 } };
    search.input('cafe');
    await vi.advanceTimersByTimeAsync(120);
    context = { ...context, zoom: 13.6 };
    search.input('cafe');
    await vi.advanceTimersByTimeAsync(120);
    expect(searches()).toEqual(['cafe', 'cafe', 'cafe']);
  });

  it('keeps 30 answers, forgetting the oldest', async () => {
    for (let i = 0; i < 31; i += 1) {
      search.input(`q${i}`);
      await vi.advanceTimersByTimeAsync(120);
    }
    search.input('q30');
    search.input('q1');
    expect(search.busy).toBe(false);
    search.input('q0');
    expect(search.busy).toBe(true);
  });

  it('says when nothing matched and shows a rejection', async () => {
    answers.set('zz', []);
    search.open = true;
    search.input('zz');
    await vi.advanceTimersByTimeAsync(120);
    expect([search.noMatch, search.panelShown]).toEqual([true, true]);
    const failure = { kind: 'places_unreachable', message: 'No answer.', hint: 'Try again.' };
    answers.set('yy', failure);
    search.input('yy');
    await vi.advanceTimersByTimeAsync(120);
    expect([search.error, search.noMatch, search.results, search.busy]).toEqual([failure, false, [], false]);
  });

  it('drops an answer that arrives after the text changed', async () => {
    let release!: (rows: PlaceResult[]) => void;
    invoke.mockImplementationOnce(() => new Promise((resolve) => (release = resolve)));
    search.input('cafe');
    vi.advanceTimersByTime(120);
    search.input('caf');
    release([place('Stale')]);
    await settle();
    expect(search.results).toEqual([]);
    expect(search.busy).toBe(true);
  });

  it('Enter picks the first row of an answered text, and forces a search on text still waiting', async () => {
    answers.set('cafe', [place('Café Ost'), place('Café West')]);
    search.input('cafe');
    search.submit();
    expect(searches()).toEqual(['cafe']);
    await settle();
    vi.advanceTimersByTime(500);
    expect(searches()).toEqual(['cafe']);
    search.submit();
    expect(found).toEqual([place('Café Ost')]);
    expect([search.query, search.results, search.open]).toEqual(['Café Ost', [], false]);

    // Enter forces a search even when the cache knows the text.
    search.input('cafe');
    search.key('ArrowDown');
    search.key('ArrowDown');
    search.submit();
    expect(found.at(-1)).toEqual(place('Café West'));
  });

  it('moves the highlight with wrapping arrows, and Escape closes the list', async () => {
    answers.set('cafe', [place('A'), place('B'), place('C')]);
    search.open = true;
    expect(search.key('ArrowDown')).toBe(true);
    expect(search.active).toBe(-1);
    search.input('cafe');
    await vi.advanceTimersByTimeAsync(120);
    const walk = ['ArrowUp', 'ArrowUp', 'ArrowDown', 'ArrowDown', 'ArrowDown'].map((key) => (search.key(key), search.active));
    expect(walk).toEqual([2, 1, 2, 0, 1]);
    expect(search.key('Enter')).toBe(false);
    expect(search.key('Escape')).toBe(true);
    expect([search.open, search.active, search.panelShown]).toEqual([false, -1, false]);
  });

  it('opens the list again for a new query typed after a choice or Escape', async () => {
    answers.set('cafe', [place('Café Ost')]);
    answers.set('park', [place('Kulturpark')]);
    search.focus();
    search.input('cafe');
    await vi.advanceTimersByTimeAsync(120);
    search.choose(place('Café Ost'));
    expect(search.panelShown).toBe(false);
    search.input('p');
    expect(search.open).toBe(false);
    search.input('park');
    await vi.advanceTimersByTimeAsync(120);
    expect([search.open, search.panelShown, search.results]).toEqual([true, true, [place('Kulturpark')]]);
    search.key('Escape');
    search.input('cafe');
    expect([search.open, search.panelShown, search.results]).toEqual([true, true, [place('Café Ost')]]);
  });

  it.each<[string, unknown]>([
    ['a plain-text rejection', 'bridge gone'],
    ['a lost bridge', undefined],
  ])('shows %s as a readable record', async (_, rejection) => {
    invoke.mockRejectedValueOnce(rejection);
    search.input('cafe');
    await vi.advanceTimersByTimeAsync(120);
    expect(search.error).toMatchObject({ message: "The search couldn't be completed.", hint: 'Try again in a moment.' });
  });

  it('closes the list 120 ms after the box loses focus, unless it gets it back', () => {
    search.recents = [place('Home')];
    search.focus();
    expect([search.open, search.results, search.panelShown]).toEqual([true, [place('Home')], true]);
    search.blur();
    vi.advanceTimersByTime(100);
    search.focus();
    vi.advanceTimersByTime(100);
    expect(search.open).toBe(true);
    search.blur();
    vi.advanceTimersByTime(120);
    expect(search.open).toBe(false);
  });

  it('keeps six recents, newest first, without duplicates, across page loads', () => {
    for (const label of ['1', '2', '3', '4', '5', '6', '3', '7']) search.choose(place(label));
    const labels = search.recents.map((row) => row.label);
    expect(labels).toEqual(['7', '3', '6', '5', '4', '2']);
    expect(search.recents[0]!.distance_metres).toBeNull();
    const again = new PlaceSearch(invoke as never, () => context, () => {});
    expect(again.recents.map((row) => row.label)).toEqual(labels);
  });

  it.each([
    ['not an array', '{"label":"x"}', 0],
    ['not JSON', '[{', 0],
    ['too long', JSON.stringify(Array.from({ length: 9 }, (_, i) => place(`p${i}`))), 6],
  ])('reads stored recents that are %s', (_, text, count) => {
    localStorage.setItem('korvane.recent-places', text);
    expect(new PlaceSearch(invoke as never, () => context, () => {}).recents).toHaveLength(count);
  });
});
