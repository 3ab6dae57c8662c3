import { validateStyleMin } from '@maplibre/maplibre-gl-style-spec';
import type { LayerSpecification, StyleSpecification } from 'maplibre-gl';
import { describe, expect, it } from 'vitest';
import type { MapPackDto, MapSourceDto } from '../../core/types';
import { mapConfigFrom, packTileUrl } from './config';
import { graticule } from './world';

const GLYPHS = '/glyphs/{fontstack}/{range}.pbf';

function source(over: Partial<MapSourceDto> = {}): MapSourceDto {
  return {
    schema: 'openmaptiles', packs: [], overview: null, tiles: [], min_zoom: 0, max_zoom: 14, glyphs: GLYPHS,
    bounds: null, center: null, attribution: '', degraded: null, ...over,
  };
}

function pack(archive: string, over: Partial<MapPackDto> = {}): MapPackDto {
  return { archive, schema: 'openmaptiles', min_zoom: 0, max_zoom: 14, ...over };
}

const ids = (style: StyleSpecification) => style.layers.map((layer) => layer.id);
const layer = (style: StyleSpecification, id: string) => style.layers.find((each) => each.id === id) as LayerSpecification & Record<string, unknown>;

const overviewWithRemote = source({
  schema: 'protomaps',
  tiles: ['https://tiles.example/{z}/{x}/{y}.mvt'],
  max_zoom: 15,
  overview: { archive: '/packs/world-overview-1.pmtiles', min_zoom: 0, max_zoom: 6 },
});

const CASES: [string, MapSourceDto][] = [
  ['no tiles', source({ schema: 'protomaps' })],
  ['an unknown top-level schema', source({ schema: 'none', packs: [pack('/p.pmtiles')] })],
  ['one openmaptiles pack', source({ packs: [pack('/data/a b.pmtiles', { bounds: [13.1, 53.4, 13.4, 53.6] })] })],
  ['two packs of both schemas', source({ packs: [pack('/a.pmtiles'), pack('/b.pmtiles', { schema: 'protomaps' })] })],
  ['an overview with streamed protomaps tiles', overviewWithRemote],
];

describe('map style builder', () => {
  it.each(CASES)('builds a valid style for %s', (_name, dto) => {
    const config = mapConfigFrom(dto);
    expect(validateStyleMin(config.style)).toEqual([]);
  });

  it('builds the empty style with the world basemap and graticule when there are no tiles', () => {
    const config = mapConfigFrom(source({ schema: 'protomaps', bounds: [1, 2, 3, 4] }));
    expect(config).toMatchObject({ empty: true, maxZoom: 20, bounds: null, center: [2, 3], zoom: 4 });
    expect(ids(config.style)).toEqual([
      'ground', 'world-ocean', 'world-land', 'world-lake', 'world-state', 'world-boundary', 'world-place',
      'graticule-coarse', 'graticule-fine',
    ]);
    expect(config.style.glyphs).toBe(GLYPHS);
    expect(config.style.projection).toEqual({
      type: ['interpolate', ['linear'], ['zoom'], 3, 'vertical-perspective', 6, 'mercator'],
    });
  });

  it.each([
    ['packs at 14 and streamed at 15', [14], 15, 19],
    ['a pack at 20', [20], 14, 22],
    ['streamed only at 16', [], 16, 20],
  ])('takes the maximum zoom from %s', (_name, packZooms, streamed, expected) => {
    const dto = source({
      packs: packZooms.map((max_zoom, i) => pack(`/p${i}.pmtiles`, { max_zoom })),
      tiles: ['https://t/{z}/{x}/{y}.mvt'],
      max_zoom: streamed,
    });
    expect(mapConfigFrom(dto).maxZoom).toBe(expected);
  });

  it('opens at the centre, else the middle of the bounds, else the fallback', () => {
    expect(mapConfigFrom(source({ center: [10, 50, 9], bounds: [0, 0, 2, 2] }))).toMatchObject({ center: [10, 50], zoom: 9 });
    expect(mapConfigFrom(source({ bounds: [0, 0, 2, 4] }))).toMatchObject({ center: [1, 2], zoom: 4 });
    expect(mapConfigFrom(source())).toMatchObject({ center: [-98.58, 39.83], zoom: 4 });
  });

  it('draws the first pack above the second, and streamed tiles lowest', () => {
    const style = mapConfigFrom(source({ packs: [pack('/a.pmtiles'), pack('/b.pmtiles')], tiles: ['https://t/{z}/{x}/{y}'] })).style;
    const order = ids(style);
    expect(order.indexOf('road-minor-remote')).toBeLessThan(order.indexOf('water-pack1'));
    expect(order.indexOf('place-label-pack1')).toBeLessThan(order.indexOf('landcover-pack0'));
    expect(style.sources.pack0).toMatchObject({ type: 'vector', tiles: [packTileUrl('/a.pmtiles')], minzoom: 0, maxzoom: 14 });
  });

  it('starts streamed roads and labels at 6 under an overview, whose major roads and labels end at 6', () => {
    const style = mapConfigFrom(overviewWithRemote).style;
    expect(layer(style, 'road-primary-remote').filter).toEqual(expect.arrayContaining([['>=', ['zoom'], 6]]));
    expect(JSON.stringify(layer(style, 'place-label-remote').filter)).toContain('[">=",["zoom"],6]');
    const overview = style.layers.filter((each) => 'source' in each && each.source === 'overview');
    expect(overview.map((each) => each.id)).toEqual([
      'road-primary-overview', 'road-trunk-overview', 'road-motorway-overview', 'place-label-overview',
    ]);
    expect(overview.every((each) => each.maxzoom === 6)).toBe(true);
    expect(ids(style).at(-1)).toBe('place-label-overview');
    expect(style.sources.overview).toMatchObject({ tiles: [packTileUrl('/packs/world-overview-1.pmtiles')] });
  });

  it('raises for a pack whose schema has no layer set', () => {
    expect(() => mapConfigFrom(source({ packs: [pack('/a.pmtiles', { schema: 'shortbread' })] }))).toThrow(/shortbread/);
  });

  it('encodes the archive path as one component of the pack tile URL', () => {
    expect(packTileUrl('/data/packs/a b.pmtiles')).toBe('korvane-pack://localhost/%2Fdata%2Fpacks%2Fa%20b.pmtiles/{z}/{x}/{y}.mvt');
  });

  it('draws graticule lines with major lines every five steps', () => {
    const lines = graticule(10).features;
    expect(lines).toHaveLength(37 + 17);
    const parallel = lines.find((line) => line.geometry.coordinates.length === 73 && line.geometry.coordinates[0]?.[1] === 50);
    expect(parallel?.geometry.coordinates).toHaveLength(73);
    expect(parallel?.properties.major).toBe(true);
    expect(lines.filter((line) => line.properties.major)).toHaveLength(7 + 3);
  });
});
