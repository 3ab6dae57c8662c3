import type { DeviceRow } from '../core/types';

/** The phone the guide works with: its own when listed, else the first listed, else none. */
export function guidePhone(devices: readonly DeviceRow[], udid: string | null): DeviceRow | null {
  return devices.find((row) => row.udid === udid) ?? devices[0] ?? null;
}
