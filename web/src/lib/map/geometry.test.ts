import { describe, expect, it } from 'vitest';
import { STORAGE_KEYS } from '../shell/storage';
import { readCamera, startingCamera } from './camera';
import { accuracyRingDiameter, draftFeatures, globeTileZoom, outsideCoverage, searchContextOf, snapRadius } from './geometry';

describe('map arithmetic', () => {
  it.each([
    ['the equator at zoom 10 (about 917 m)', 0, 10, 60],
    ['the equator at zoom 18 (about 3.6 m)', 0, 18, 8],
    ['the equator at zoom 15 (about 28.7 m)', 0, 15, 28.66],
    ['no map', 53, null, 25],
  ])('snaps within twelve pixels at %s', (_name, latitude, zoom, metres) => {
    expect(snapRadius(latitude, zoom)).toBeCloseTo(metres, 1);
  });

  it.each([
    [5, 26],
    [10, 26],
    [80, 50],
    [150, 60],
    [400, 60],
  ])('draws an accuracy ring for %i m of %i px', (accuracy, diameter) => {
    expect(accuracyRingDiameter(accuracy)).toBe(diameter);
  });

  it('searches around the centre over twice the visible span, at least 0.35 by 0.25 degrees', () => {
    expect(searchContextOf({ latitude: 53.5, longitude: 13.2 }, [13.15, 53.48, 13.25, 53.52], 12)).toEqual({
      bias: { latitude: 53.5, longitude: 13.2 },
      bounds: [13.2 - 0.35, 53.25, 13.2 + 0.35, 53.75],
      zoom: 12,
    });
    expect(searchContextOf({ latitude: 80, longitude: 170 }, [150, 70, 190, 89], 3).bounds).toEqual([130, 61, 180, 90]);
  });

  it('draws one line per leg, or one pending line, and numbers the waypoints', () => {
    const at = (n: number) => ({ latitude: n, longitude: n });
    const points = [at(0), at(2), at(4)];
    const geometry = [at(0), at(1), at(2), at(3), at(4)];
    const legs = draftFeatures(points, geometry, [{ from: 0, to: 2, kind: 'routed' }, { from: 2, to: 4, kind: 'direct' }]);
    expect(legs.line.features.map((line) => [line.properties?.kind, line.geometry.coordinates.length])).toEqual([['routed', 3], ['direct', 3]]);
    expect(legs.nodes.features.map((node) => node.properties?.index)).toEqual(['1', '2', '3']);
    expect(draftFeatures(points, points, []).line.features.map((line) => line.properties?.kind)).toEqual(['pending']);
    expect(draftFeatures([at(0)], [at(0)], []).line.features).toEqual([]);
  });

  it('knows when a point lies outside the coverage, and never without one', () => {
    const bounds: [number, number, number, number] = [13.1, 53.4, 13.4, 53.6];
    expect(outsideCoverage({ latitude: 53.5, longitude: 13.2 }, bounds)).toBe(false);
    expect(outsideCoverage({ latitude: 52.5, longitude: 13.2 }, bounds)).toBe(true);
    expect(outsideCoverage({ latitude: 0, longitude: 0 }, null)).toBe(false);
  });

  it('loads finer tiles on the globe below zoom 6 only', () => {
    expect(globeTileZoom(3, 3, 0)).toBeCloseTo(3, 5);
    expect(globeTileZoom(3, 3, 60)).toBeCloseTo(4, 5);
    expect(globeTileZoom(3, 3, 85)).toBe(5);
    expect(globeTileZoom(5, 5, 80)).toBe(6);
    expect(globeTileZoom(7, 7, 80)).toBe(7);
  });
});

describe('camera memory', () => {
  const save = (value: unknown) => localStorage.setItem(STORAGE_KEYS.camera, typeof value === 'string' ? value : JSON.stringify(value));

  it.each([
    ['not JSON', '{center'],
    ['a longitude out of range', { center: [181, 0], zoom: 3 }],
    ['a latitude out of range', { center: [0, -91], zoom: 3 }],
    ['a zoom that is not a number', { center: [0, 0], zoom: '3' }],
    ['a centre of three numbers', { center: [0, 0, 0], zoom: 3 }],
  ])('ignores a saved camera with %s', (_name, value) => {
    save(value);
    expect(readCamera()).toBeNull();
  });

  it('opens at the saved camera even with bounds, else near the computer, else the configuration', () => {
    save({ center: [13.2, 53.5], zoom: 12 });
    const saved = readCamera();
    const config = { center: [1, 2] as [number, number], zoom: 5, bounds: [0, 0, 2, 4] };
    const near = { latitude: 48, longitude: 11, precision: 'city' };
    expect(startingCamera(saved, near, config)).toEqual({ center: [13.2, 53.5], zoom: 12 });
    expect(startingCamera(null, near, config)).toEqual({ center: [1, 2], zoom: 5 });
    expect(startingCamera(null, near, { ...config, bounds: null })).toEqual({ center: [11, 48], zoom: 7 });
    expect(startingCamera(null, { ...near, precision: 'country' }, { ...config, bounds: null })).toEqual({ center: [11, 48], zoom: 4 });
  });
});
