import type { Map as MapLibreMap } from 'maplibre-gl';

/**
 * Holds the map's painting back until everything it first shows has loaded, then paints as
 * usual, also while later tiles load. The splash covers the map until its `load`, so the frames
 * painted from the first partial tiles show nothing to anyone; drawn with software WebGL (no
 * GPU) each of them holds the page's thread, and in the desktop window the tile and worker
 * messages that the full map waits for queue behind them.
 *
 * A frame held back still hands the painter the style: the map reads its layers from there when
 * it unpacks the tiles that arrive meanwhile.
 */
export function paintFromFirstLoad(map: MapLibreMap): void {
  const painter = map.painter;
  const paint = painter.render.bind(painter);
  painter.render = (style, options) => {
    if (!map.loaded()) {
      painter.style = style;
      return;
    }
    painter.render = paint;
    paint(style, options);
  };
}
