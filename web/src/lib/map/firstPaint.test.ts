import type { Map as MapLibreMap } from 'maplibre-gl';
import { describe, expect, it, vi } from 'vitest';
import { paintFromFirstLoad } from './firstPaint';

describe('paintFromFirstLoad', () => {
  it('paints nothing before the map has loaded, then every frame, also while later tiles load', () => {
    const render = vi.fn();
    let loaded = false;
    const painter: { render: typeof render; style?: unknown } = { render };
    const map = { painter, loaded: () => loaded };
    paintFromFirstLoad(map as unknown as MapLibreMap);
    const style = { name: 'style' };
    const frame = () => map.painter.render(style, {});

    frame();
    frame();
    expect(render).not.toHaveBeenCalled();
    // The tiles that arrive meanwhile find their layers in the painter's style.
    expect(painter.style).toBe(style);

    loaded = true;
    frame();
    expect(render).toHaveBeenCalledTimes(1);

    // Panning to new tiles: the map is loading again, and it keeps painting what it has.
    loaded = false;
    frame();
    expect(render).toHaveBeenCalledTimes(2);
    expect(render.mock.contexts.every((context) => context === painter)).toBe(true);
  });
});
