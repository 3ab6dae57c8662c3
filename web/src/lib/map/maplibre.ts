/** MapLibre, loaded once. */
export type MapLibre = typeof import('maplibre-gl');

let loading: Promise<MapLibre> | null = null;

/**
 * Loads MapLibre and starts its worker as soon as the library has loaded, so the worker boots
 * while the page still waits for the map source. One worker in every engine: MapLibre gives
 * WebKit (the desktop window) three, and three copies of its code booting at once hold the first
 * tiles back longer than parsing tiles in parallel saves.
 */
export function loadMapLibre(): Promise<MapLibre> {
  loading ??= import('maplibre-gl').then((lib) => {
    lib.setWorkerCount(1);
    lib.prewarm();
    return lib;
  });
  return loading;
}
