// The world basemap under every style (ocean, land, lakes, borders, places) and the graticule
// that the style without tiles draws over it.
import type { FeatureCollection, LineString, Polygon } from 'geojson';
import type { ExpressionSpecification, LayerSpecification, LineLayerSpecification, SourceSpecification } from 'maplibre-gl';
import { ramp } from './expressions';
import { MEDIUM_FONT, palette } from './palette';

/** Where the page serves its world basemap. */
export const WORLD_URL = '/world.geojson';

const OCEAN_LATITUDE = 85.06;

function band(west: number, east: number): Polygon {
  const [s, n] = [-OCEAN_LATITUDE, OCEAN_LATITUDE];
  return { type: 'Polygon', coordinates: [[[west, s], [east, s], [east, n], [west, n], [west, s]]] };
}

const OCEAN: FeatureCollection<Polygon> = {
  type: 'FeatureCollection',
  features: [
    { type: 'Feature', properties: {}, geometry: band(-180, 0) },
    { type: 'Feature', properties: {}, geometry: band(0, 180) },
  ],
};

export function worldSources(): Record<string, SourceSpecification> {
  return {
    ocean: { type: 'geojson', data: OCEAN, maxzoom: 0, buffer: 0 },
    world: { type: 'geojson', data: WORLD_URL, maxzoom: 7, buffer: 16, tolerance: 1.5 },
  };
}

const kind = (value: string): ExpressionSpecification => ['==', ['get', 'kind'], value];

export function worldLayers(): LayerSpecification[] {
  return [
    { id: 'world-ocean', type: 'fill', source: 'ocean', paint: { 'fill-color': palette.water } },
    { id: 'world-land', type: 'fill', source: 'world', filter: kind('land'), paint: { 'fill-color': palette.ground } },
    { id: 'world-lake', type: 'fill', source: 'world', filter: kind('lake'), paint: { 'fill-color': palette.water } },
    {
      id: 'world-state',
      type: 'line',
      source: 'world',
      filter: kind('state'),
      maxzoom: 9,
      paint: { 'line-color': palette.boundary, 'line-width': 0.5, 'line-opacity': ramp([[3, 0], [5, 0.6], [8, 0.25]]) },
    },
    {
      id: 'world-boundary',
      type: 'line',
      source: 'world',
      filter: kind('boundary'),
      maxzoom: 9,
      paint: {
        'line-color': palette.boundary,
        'line-width': 0.8,
        'line-dasharray': [3, 2],
        'line-opacity': ramp([[1, 0.5], [6, 0.8], [9, 0.3]]),
      },
    },
    {
      id: 'world-place',
      type: 'symbol',
      source: 'world',
      filter: ['all', kind('place'), ['>=', ['zoom'], ['+', 2, ['to-number', ['get', 'rank']]]]],
      maxzoom: 8,
      layout: {
        'text-field': ['get', 'name'],
        'text-font': MEDIUM_FONT,
        // The greater place keeps its label where two would collide.
        'symbol-sort-key': ['to-number', ['get', 'rank']],
        'text-size': ramp([[2, 10], [7, 13]]),
        'text-letter-spacing': 0.04,
        'text-max-width': 8,
      },
      paint: { 'text-color': palette.labelMinor, 'text-halo-color': palette.labelHalo, 'text-halo-width': 1.2 },
    },
  ];
}

/** Meridians and parallels every `step` degrees; a line is major on multiples of 5 steps. */
export function graticule(step: number): FeatureCollection<LineString, { major: boolean }> {
  const features: FeatureCollection<LineString, { major: boolean }>['features'] = [];
  const line = (degrees: number, coordinates: [number, number][]) =>
    features.push({ type: 'Feature', properties: { major: degrees % (5 * step) === 0 }, geometry: { type: 'LineString', coordinates } });
  for (let longitude = -180; longitude <= 180; longitude += step) line(longitude, [[longitude, -85], [longitude, 85]]);
  for (let latitude = -80; latitude <= 80; latitude += step) {
    const points: [number, number][] = [];
    for (let longitude = -180; longitude <= 180; longitude += 5) points.push([longitude, latitude]);
    line(latitude, points);
  }
  return { type: 'FeatureCollection', features };
}

export function graticuleSources(): Record<string, SourceSpecification> {
  return {
    graticule: { type: 'geojson', data: graticule(1) },
    graticuleCoarse: { type: 'geojson', data: graticule(10) },
  };
}

export function graticuleLayers(): LayerSpecification[] {
  const paint: LineLayerSpecification['paint'] = {
    'line-color': ['case', ['get', 'major'], palette.graticuleMajor, palette.graticule],
    'line-width': 1,
  };
  return [
    { id: 'graticule-coarse', type: 'line', source: 'graticuleCoarse', maxzoom: 8, paint: { ...paint } },
    { id: 'graticule-fine', type: 'line', source: 'graticule', minzoom: 8, paint: { ...paint } },
  ];
}
