// Map arithmetic that needs no map: snap distances, search bias, route drawing features, the
// accuracy ring and the coverage check.
import type { Feature, FeatureCollection, LineString, Point } from 'geojson';
import type { Bounds, Coordinate } from '../core/types';

const EARTH_CIRCUMFERENCE_M = 40_075_016.686;

/** Twelve screen pixels on the ground at this latitude and zoom, clamped to 8..60 m; 25 m without a map. */
export function snapRadius(latitude: number, zoom: number | null): number {
  if (zoom === null) return 25;
  const metres = (12 * EARTH_CIRCUMFERENCE_M * Math.cos((latitude * Math.PI) / 180)) / 2 ** (zoom + 9);
  return Math.min(Math.max(metres, 8), 60);
}

export interface SearchContext {
  bias: Coordinate | null;
  bounds: Bounds | null;
  zoom: number | null;
}

/** Bias at the centre, bounds twice the visible span (at least 0.35 x 0.25 degrees) around it. */
export function searchContextOf(center: Coordinate, visible: Bounds, zoom: number): SearchContext {
  const w = Math.max(visible[2] - visible[0], 0.35);
  const h = Math.max(visible[3] - visible[1], 0.25);
  return {
    bias: { latitude: center.latitude, longitude: center.longitude },
    bounds: [
      Math.max(-180, center.longitude - w),
      Math.max(-90, center.latitude - h),
      Math.min(180, center.longitude + w),
      Math.min(90, center.latitude + h),
    ],
    zoom,
  };
}

export interface Leg {
  from: number;
  to: number;
  kind: 'routed' | 'direct';
}

const position = (point: Coordinate): [number, number] => [point.longitude, point.latitude];

/** The planned route's lines (one per leg, else one "pending" line) and its numbered waypoints. */
export function draftFeatures(points: readonly Coordinate[], geometry: readonly Coordinate[], legs: readonly Leg[]) {
  const line = (coordinates: readonly Coordinate[], kind: string): Feature<LineString> => ({
    type: 'Feature',
    properties: { kind },
    geometry: { type: 'LineString', coordinates: coordinates.map(position) },
  });
  let lines: Feature<LineString>[] = [];
  if (geometry.length >= 2) {
    lines = legs.length > 0 ? legs.map((leg) => line(geometry.slice(leg.from, leg.to + 1), leg.kind)) : [line(geometry, 'pending')];
  }
  const nodes: Feature<Point>[] = points.map((point, index) => ({
    type: 'Feature',
    properties: { index: String(index + 1) },
    geometry: { type: 'Point', coordinates: position(point) },
  }));
  return {
    line: { type: 'FeatureCollection', features: lines } satisfies FeatureCollection,
    nodes: { type: 'FeatureCollection', features: nodes } satisfies FeatureCollection,
  };
}

/** Diameter in pixels of the accuracy ring: 26 px up to 10 m, 60 px from 150 m. */
export function accuracyRingDiameter(accuracyM: number): number {
  const a = Math.min(Math.max((accuracyM - 10) / 140, 0), 1);
  return 2 * Math.round(13 + 17 * Math.sqrt(a));
}

export function outsideCoverage(point: Coordinate, coverage: Bounds | null): boolean {
  if (!coverage) return false;
  const [west, south, east, north] = coverage;
  return point.longitude < west || point.longitude > east || point.latitude < south || point.latitude > north;
}

/** Screen distance in pixels between two projected points. */
export function pixelDistance(a: { x: number; y: number }, b: { x: number; y: number }): number {
  return Math.hypot(a.x - b.x, a.y - b.y);
}

/** The tile zoom a source loads for a requested zoom: finer on the globe at low zoom. */
export function globeTileZoom(requested: number, mapZoom: number, centerLatitude: number): number {
  if (mapZoom >= 6) return requested;
  const stretch = -Math.log2(Math.cos((centerLatitude * Math.PI) / 180));
  return Math.min(requested + stretch + 0.000001, Math.max(requested + 2, 4), 6);
}
