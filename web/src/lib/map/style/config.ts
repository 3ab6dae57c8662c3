// Turns the core's map source into the map's style and camera limits. Pure: no map, no DOM.
import type { LayerSpecification, ProjectionSpecification, SourceSpecification, StyleSpecification } from 'maplibre-gl';
import type { Bounds, MapSourceDto } from '../../core/types';
import { palette } from './palette';
import { isSchema, layersFor, overviewLayers } from './schemas';
import { graticuleLayers, graticuleSources, worldLayers, worldSources } from './world';

export const PACK_PROTOCOL = 'korvane-pack';

/** The tile URL template of a local pack, served through the pack protocol. */
export function packTileUrl(archive: string): string {
  return `${PACK_PROTOCOL}://localhost/${encodeURIComponent(archive)}/{z}/{x}/{y}.mvt`;
}

export interface TileSource {
  id: string;
  tiles: string[];
  schema: string;
  minZoom: number;
  maxZoom: number;
  bounds?: Bounds;
}

export interface MapConfig {
  style: StyleSpecification;
  center: [number, number];
  zoom: number;
  maxZoom: number;
  bounds: Bounds | null;
  empty: boolean;
}

/** A globe at the minimum zoom that flattens into Web Mercator by zoom 6. */
export const PROJECTION: ProjectionSpecification = {
  type: ['interpolate', ['linear'], ['zoom'], 3, 'vertical-perspective', 6, 'mercator'],
};

const DEFAULT_CENTER: [number, number] = [-98.58, 39.83];
const DEFAULT_ZOOM = 4;
const EMPTY_MAX_ZOOM = 20;

const ground: LayerSpecification = { id: 'ground', type: 'background', paint: { 'background-color': palette.ground } };

function vectorSource(source: Omit<TileSource, 'id' | 'schema'>): SourceSpecification {
  return {
    type: 'vector',
    tiles: source.tiles,
    minzoom: source.minZoom,
    maxzoom: source.maxZoom,
    ...(source.bounds ? { bounds: source.bounds } : {}),
  };
}

function withGlyphs(style: StyleSpecification, glyphs: string | null): StyleSpecification {
  return glyphs ? { ...style, glyphs } : style;
}

export function buildStyle(sources: readonly TileSource[], glyphs: string | null, overview: TileSource | null): StyleSpecification {
  const styleSources: Record<string, SourceSpecification> = worldSources();
  for (const source of [...sources, ...(overview ? [overview] : [])]) styleSources[source.id] = vectorSource(source);
  const layers = [ground, ...worldLayers()];
  for (const source of [...sources].reverse()) {
    const from = source.id === 'remote' && overview ? 6 : null;
    layers.push(...layersFor(source.schema, source.id, source.maxZoom, from));
  }
  if (overview) layers.push(...overviewLayers());
  return withGlyphs({ version: 8, sources: styleSources, layers }, glyphs);
}

export function emptyStyle(glyphs: string | null): StyleSpecification {
  return withGlyphs(
    {
      version: 8,
      sources: { ...worldSources(), ...graticuleSources() },
      layers: [ground, ...worldLayers(), ...graticuleLayers()],
    },
    glyphs,
  );
}

export function mapConfigFrom(source: MapSourceDto): MapConfig {
  const bounds = source.bounds ?? null;
  const center: [number, number] = source.center
    ? [source.center[0], source.center[1]]
    : bounds
      ? [(bounds[0] + bounds[2]) / 2, (bounds[1] + bounds[3]) / 2]
      : DEFAULT_CENTER;
  const zoom = source.center ? source.center[2] : DEFAULT_ZOOM;
  const glyphs = source.glyphs ?? null;

  if (!isSchema(source.schema) || (source.packs.length === 0 && source.tiles.length === 0)) {
    return { style: { ...emptyStyle(glyphs), projection: PROJECTION }, center, zoom, maxZoom: EMPTY_MAX_ZOOM, bounds: null, empty: true };
  }

  const sources: TileSource[] = source.packs.map((pack, index) => ({
    id: `pack${index}`,
    tiles: [packTileUrl(pack.archive)],
    schema: pack.schema,
    minZoom: pack.min_zoom,
    maxZoom: pack.max_zoom,
    ...(pack.bounds ? { bounds: pack.bounds } : {}),
  }));
  if (source.tiles.length > 0) {
    sources.push({ id: 'remote', tiles: source.tiles, schema: source.schema, minZoom: source.min_zoom, maxZoom: source.max_zoom });
  }
  const overview: TileSource | null = source.overview
    ? {
        id: 'overview',
        tiles: [packTileUrl(source.overview.archive)],
        schema: 'protomaps',
        minZoom: source.overview.min_zoom,
        maxZoom: source.overview.max_zoom,
      }
    : null;
  const maxZoom = Math.min(Math.max(source.max_zoom, ...source.packs.map((pack) => pack.max_zoom)) + 4, 22);
  const style = { ...buildStyle(sources, glyphs, overview), projection: PROJECTION };
  return { style, center, zoom, maxZoom, bounds, empty: false };
}
