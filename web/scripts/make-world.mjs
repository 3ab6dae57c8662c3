// Writes the world basemap (world.geojson) from world-atlas, Natural Earth's public-domain
// 1:50m data as TopoJSON: land polygons and the land borders between countries, with coordinates
// cut to three decimals.
import { readFileSync, renameSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { feature, mesh } from 'topojson-client';

const require = createRequire(import.meta.url);
const topology = (name) => JSON.parse(readFileSync(require.resolve(`world-atlas/${name}`), 'utf8'));

const round = (value) => Math.round(value * 1000) / 1000;
function trim(coordinates) {
  return typeof coordinates[0] === 'number' ? coordinates.map(round) : coordinates.map(trim);
}

/** Splits multi-part geometries so that every feature carries one polygon or one line. */
function parts(geometry) {
  if (geometry.type === 'MultiPolygon') return geometry.coordinates.map((rings) => ({ type: 'Polygon', coordinates: rings }));
  if (geometry.type === 'MultiLineString') return geometry.coordinates.map((line) => ({ type: 'LineString', coordinates: line }));
  return [geometry];
}

export function worldBasemap() {
  const land = topology('land-50m.json');
  const countries = topology('countries-50m.json');
  const features = [];
  const add = (kind, geometry) => {
    for (const part of parts(geometry)) features.push({ type: 'Feature', properties: { kind }, geometry: { type: part.type, coordinates: trim(part.coordinates) } });
  };
  for (const each of feature(land, land.objects.land).features) add('land', each.geometry);
  add('boundary', mesh(countries, countries.objects.countries, (a, b) => a !== b));
  return { type: 'FeatureCollection', features };
}

export function writeWorld(path) {
  const world = worldBasemap();
  writeFileSync(`${path}.tmp`, JSON.stringify(world));
  renameSync(`${path}.tmp`, path);
  return world.features.length;
}
