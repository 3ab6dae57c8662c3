// Road classes shared by both vector schemas, lowest drawn first.
import type { ExpressionSpecification, LineLayerSpecification } from 'maplibre-gl';
import { ramp, within } from './expressions';
import { palette } from './palette';

export type RoadClass = 'minor' | 'secondary' | 'primary' | 'trunk' | 'motorway';

interface RoadClassSpec {
  readonly name: RoadClass;
  readonly width: readonly (readonly [number, number])[];
  readonly openmaptiles: readonly string[];
  readonly protomaps: readonly string[];
}

export const ROAD_CLASSES: readonly RoadClassSpec[] = [
  {
    name: 'minor',
    width: [[12, 0.4], [14, 1.2], [16, 3], [18, 9]],
    openmaptiles: ['minor', 'service', 'track'],
    protomaps: ['residential', 'unclassified', 'service', 'track', 'living_street'],
  },
  {
    name: 'secondary',
    width: [[9, 0.5], [12, 1.2], [14, 2.4], [16, 6], [18, 16]],
    openmaptiles: ['secondary', 'tertiary'],
    protomaps: ['secondary', 'secondary_link', 'tertiary', 'tertiary_link'],
  },
  {
    name: 'primary',
    width: [[7, 0.6], [10, 1.4], [14, 3.2], [16, 8], [18, 20]],
    openmaptiles: ['primary'],
    protomaps: ['primary', 'primary_link'],
  },
  {
    name: 'trunk',
    width: [[6, 0.7], [10, 1.6], [14, 3.6], [16, 9], [18, 22]],
    openmaptiles: ['trunk'],
    protomaps: ['trunk', 'trunk_link'],
  },
  {
    name: 'motorway',
    width: [[5, 0.8], [10, 2], [14, 4.4], [16, 11], [18, 26]],
    openmaptiles: ['motorway'],
    protomaps: ['motorway', 'motorway_link'],
  },
];

/** One line layer per road class, filtered on the schema's property and any extra condition. */
export function roadLayers(
  source: string,
  sourceLayer: string,
  schema: 'openmaptiles' | 'protomaps',
  extra: ExpressionSpecification | null,
  classes: readonly RoadClassSpec[] = ROAD_CLASSES,
): LineLayerSpecification[] {
  const property = schema === 'openmaptiles' ? 'class' : 'kind_detail';
  return classes.map((road) => {
    const match = within(property, road[schema]);
    return {
      id: `road-${road.name}-${source}`,
      type: 'line',
      source,
      'source-layer': sourceLayer,
      filter: extra ? ['all', match, extra] : match,
      layout: { 'line-cap': 'round', 'line-join': 'round' },
      paint: { 'line-color': palette[road.name], 'line-width': ramp(road.width) },
    };
  });
}
