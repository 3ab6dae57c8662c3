// The layer set of each vector schema the map can paint.
import type { ExpressionSpecification, LayerSpecification } from 'maplibre-gl';
import { IS_LINE, IS_POLYGON, NAME, numberOr0, ramp, within } from './expressions';
import { MEDIUM_FONT, REGULAR_FONT, palette } from './palette';
import { ROAD_CLASSES, roadLayers } from './roads';

export type Schema = 'openmaptiles' | 'protomaps';

export function isSchema(value: unknown): value is Schema {
  return value === 'openmaptiles' || value === 'protomaps';
}

/** Protomaps land-use kinds painted as parks. */
export const PARK_KINDS = [
  'park', 'garden', 'forest', 'wood', 'grass', 'grassland', 'meadow', 'scrub', 'wetland', 'nature_reserve',
  'national_park', 'protected_area', 'recreation_ground', 'village_green', 'allotments', 'golf_course',
  'cemetery', 'pitch', 'zoo',
] as const;

const WATERWAY_WIDTH = ramp([[9, 0.4], [14, 1.4], [18, 5]]);
const LABEL_PAINT = (color: string, halo: number) => ({ 'text-color': color, 'text-halo-color': palette.labelHalo, 'text-halo-width': halo });

/** Zoom-scaled place label size: big when `major` holds. */
function placeSize(major: ExpressionSpecification): ExpressionSpecification {
  return ['interpolate', ['linear'], ['zoom'], 6, ['case', major, 14, 11], 14, ['case', major, 20, 13]];
}

function sharedLayers(source: string, layer: (name: string) => string, filters: {
  waterway: ExpressionSpecification | null;
  building: ExpressionSpecification | null;
  rail: ExpressionSpecification;
  path: ExpressionSpecification;
}): LayerSpecification[] {
  const sourceLayer = (name: string) => ({ source, 'source-layer': layer(name) });
  const optional = (filter: ExpressionSpecification | null) => (filter ? { filter } : {});
  return [
    {
      id: `waterway-${source}`, type: 'line', ...sourceLayer('waterway'), ...optional(filters.waterway), minzoom: 9,
      paint: { 'line-color': palette.waterEdge, 'line-width': WATERWAY_WIDTH },
    },
    {
      id: `building-${source}`, type: 'fill', ...sourceLayer('building'), ...optional(filters.building), minzoom: 13,
      paint: { 'fill-color': palette.building, 'fill-opacity': ramp([[13, 0], [14.5, 1]]) },
    },
    {
      id: `building-edge-${source}`, type: 'line', ...sourceLayer('building'), ...optional(filters.building), minzoom: 15,
      paint: { 'line-color': palette.buildingEdge, 'line-width': 1, 'line-opacity': ramp([[15, 0], [16, 1]]) },
    },
    {
      id: `rail-${source}`, type: 'line', ...sourceLayer('rail'), filter: filters.rail, minzoom: 11,
      paint: { 'line-color': palette.rail, 'line-width': 0.8 },
    },
    {
      id: `path-${source}`, type: 'line', ...sourceLayer('path'), filter: filters.path, minzoom: 14,
      paint: { 'line-color': palette.path, 'line-width': ramp([[14, 0.4], [18, 2.5]]), 'line-dasharray': [2, 2] },
    },
  ];
}

function labelLayers(source: string, roadLayer: string, waterLayer: string, named: ExpressionSpecification | null): LayerSpecification[] {
  const optional = named ? { filter: named } : {};
  return [
    {
      id: `road-label-${source}`, type: 'symbol', source, 'source-layer': roadLayer, ...optional, minzoom: 13,
      layout: {
        'symbol-placement': 'line', 'text-field': NAME, 'text-font': REGULAR_FONT, 'text-size': 10.5,
        'text-letter-spacing': 0.02,
      },
      paint: LABEL_PAINT(palette.labelMinor, 1.1),
    },
    {
      id: `water-label-${source}`, type: 'symbol', source, 'source-layer': waterLayer, ...optional, minzoom: 10,
      layout: { 'text-field': NAME, 'text-font': REGULAR_FONT, 'text-size': 11, 'text-max-width': 7 },
      paint: LABEL_PAINT(palette.waterLabel, 1),
    },
  ];
}

const PLACE_LAYOUT = { 'text-field': NAME, 'text-font': MEDIUM_FONT, 'text-max-width': 8, 'text-letter-spacing': 0.04 };

export function openMapTilesLayers(source: string, maxZoom: number): LayerSpecification[] {
  const same = (name: string) => ({ waterway: 'waterway', building: 'building', rail: 'transportation', path: 'transportation' })[name] ?? name;
  return [
    { id: `landcover-${source}`, type: 'fill', source, 'source-layer': 'landcover', paint: { 'fill-color': palette.landcover } },
    { id: `park-${source}`, type: 'fill', source, 'source-layer': 'park', paint: { 'fill-color': palette.park } },
    { id: `water-${source}`, type: 'fill', source, 'source-layer': 'water', paint: { 'fill-color': palette.water } },
    ...sharedLayers(source, same, {
      waterway: null,
      building: null,
      rail: ['==', ['get', 'class'], 'rail'],
      path: within('class', ['path', 'pedestrian']),
    }),
    ...roadLayers(source, 'transportation', 'openmaptiles', null),
    {
      id: `boundary-${source}`, type: 'line', source, 'source-layer': 'boundary',
      filter: ['<=', ['to-number', ['coalesce', ['get', 'admin_level'], 99]], 6],
      paint: { 'line-color': palette.boundary, 'line-width': 0.8, 'line-dasharray': [3, 2] },
    },
    ...labelLayers(source, 'transportation_name', 'water_name', null),
    {
      id: `place-label-${source}`, type: 'symbol', source, 'source-layer': 'place', maxzoom: maxZoom,
      layout: { ...PLACE_LAYOUT, 'text-size': placeSize(['<=', ['to-number', ['coalesce', ['get', 'rank'], 99]], 4]) },
      paint: LABEL_PAINT(palette.label, 1.4),
    },
  ];
}

const fromZoom = (from: number | null): ExpressionSpecification | null => (from === null ? null : ['>=', ['zoom'], from]);

function allOf(...conditions: (ExpressionSpecification | null)[]): ExpressionSpecification {
  const present = conditions.filter((condition): condition is ExpressionSpecification => condition !== null);
  const [only] = present;
  return present.length === 1 && only ? only : ['all', ...present];
}

/** Protomaps place labels up to `maxZoom`, from `from` when given. */
function protomapsPlaceLabel(source: string, maxZoom: number, from: number | null): LayerSpecification {
  return {
    id: `place-label-${source}`, type: 'symbol', source, 'source-layer': 'places', maxzoom: maxZoom,
    filter: allOf(['<=', numberOr0('min_zoom'), ['zoom']], fromZoom(from), ['<', ['zoom'], maxZoom]),
    layout: { ...PLACE_LAYOUT, 'text-size': placeSize(['>=', numberOr0('population_rank'), 10]) },
    paint: LABEL_PAINT(palette.label, 1.4),
  };
}

export function protomapsLayers(source: string, maxZoom: number, from: number | null): LayerSpecification[] {
  const layer = (name: string) => ({ waterway: 'water', building: 'buildings', rail: 'roads', path: 'roads' })[name] ?? name;
  return [
    { id: `earth-${source}`, type: 'fill', source, 'source-layer': 'earth', filter: IS_POLYGON, paint: { 'fill-color': palette.ground } },
    { id: `landcover-${source}`, type: 'fill', source, 'source-layer': 'landcover', paint: { 'fill-color': palette.landcover } },
    {
      id: `landuse-${source}`, type: 'fill', source, 'source-layer': 'landuse', filter: ['!', within('kind', PARK_KINDS)],
      paint: { 'fill-color': palette.landcover },
    },
    { id: `park-${source}`, type: 'fill', source, 'source-layer': 'landuse', filter: within('kind', PARK_KINDS), paint: { 'fill-color': palette.park } },
    { id: `water-${source}`, type: 'fill', source, 'source-layer': 'water', filter: IS_POLYGON, paint: { 'fill-color': palette.water } },
    ...sharedLayers(source, layer, {
      waterway: IS_LINE,
      building: IS_POLYGON,
      rail: ['==', ['get', 'kind'], 'rail'],
      path: ['==', ['get', 'kind'], 'path'],
    }),
    ...roadLayers(source, 'roads', 'protomaps', fromZoom(from)),
    {
      id: `boundary-${source}`, type: 'line', source, 'source-layer': 'boundaries', filter: ['<=', numberOr0('kind_detail'), 6],
      paint: { 'line-color': palette.boundary, 'line-width': 0.8, 'line-dasharray': [3, 2] },
    },
    ...labelLayers(source, 'roads', 'water', ['has', 'name']),
    protomapsPlaceLabel(source, maxZoom, from),
  ];
}

/** The world overview: major roads and ranked place labels, both ending at zoom 6. */
export function overviewLayers(): LayerSpecification[] {
  const major = ROAD_CLASSES.filter((road) => road.name === 'primary' || road.name === 'trunk' || road.name === 'motorway');
  const roads = roadLayers('overview', 'roads', 'protomaps', ['<', ['zoom'], 6], major).map((road) => ({ ...road, maxzoom: 6 }));
  const places = protomapsPlaceLabel('overview', 6, null);
  if (places.type !== 'symbol') throw new Error('place labels are symbols');
  const sortKey: ExpressionSpecification = [
    'match', ['get', 'kind'], 'country', 0, 'region', 40, ['-', 30, numberOr0('population_rank')],
  ];
  return [...roads, { ...places, layout: { ...places.layout, 'symbol-sort-key': sortKey } }];
}

/** The layer set for a schema; raises for one the map cannot paint. */
export function layersFor(schema: string, source: string, maxZoom: number, from: number | null): LayerSpecification[] {
  if (schema === 'openmaptiles') return openMapTilesLayers(source, maxZoom);
  if (schema === 'protomaps') return protomapsLayers(source, maxZoom, from);
  throw new Error(`No layer set for the map schema "${schema}"`);
}
