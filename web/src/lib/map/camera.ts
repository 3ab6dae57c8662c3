// The camera remembered between launches, and where the map opens.
import type { NearDto } from '../core/types';
import { STORAGE_KEYS, readRecord, writeRecord } from '../shell/storage';

export interface Camera {
  center: [number, number];
  zoom: number;
}

/** The saved camera, or null when it is absent, malformed or out of range. */
export function readCamera(): Camera | null {
  const record = readRecord(STORAGE_KEYS.camera) as Partial<Camera> | null;
  if (!record || typeof record !== 'object' || !Array.isArray(record.center) || record.center.length !== 2) return null;
  const [longitude, latitude] = record.center;
  const finite = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value);
  if (!finite(longitude) || !finite(latitude) || !finite(record.zoom)) return null;
  if (Math.abs(longitude) > 180 || Math.abs(latitude) > 90) return null;
  return { center: [longitude, latitude], zoom: record.zoom };
}

export function saveCamera(camera: Camera): void {
  writeRecord(STORAGE_KEYS.camera, camera);
}

/** Saved camera first; without bounds the computer's rough position; else the configuration's. */
export function startingCamera(
  saved: Camera | null,
  near: NearDto | null,
  config: { center: [number, number]; zoom: number; bounds: unknown },
): Camera {
  if (saved) return saved;
  if (!config.bounds && near) return { center: [near.longitude, near.latitude], zoom: near.precision === 'city' ? 7 : 4 };
  return { center: config.center, zoom: config.zoom };
}
