import { describe, expect, it, vi } from 'vitest';
import { MapProtocolError, packProtocolHandler, parsePackTileUrl } from './protocol';
import { packTileUrl } from './style/config';

const schemeUrl = (path: string) => `/pack/${encodeURIComponent(path)}`;
const tileUrl = (archive: string, z: number, x: number, y: number) =>
  packTileUrl(archive).replace('{z}', String(z)).replace('{x}', String(x)).replace('{y}', String(y));

function respond(status: number, body = new Uint8Array([1, 2, 3])) {
  return vi.fn(async () => new Response(status === 204 ? null : body, { status }));
}

describe('korvane-pack protocol', () => {
  it('parses the archive and the tile parts of a pack tile URL', () => {
    expect(parsePackTileUrl(tileUrl('/data/packs/a b.pmtiles', 14, 8802, 5344))).toEqual({
      archive: '/data/packs/a b.pmtiles',
      parts: ['14', '8802', '5344.mvt'],
    });
  });

  it.each([
    ['four parts after the archive', 'korvane-pack://localhost/%2Fa.pmtiles/1/2/3/4.mvt'],
    ['two parts after the archive', 'korvane-pack://localhost/%2Fa.pmtiles/2/3.mvt'],
    ['an archive path that is not encoded as one part', 'korvane-pack://localhost//a.pmtiles/1/2/3.mvt'],
    ['a broken escape', 'korvane-pack://localhost/%E0%A4%A/1/2/3.mvt'],
    ['no URL at all', 'not a url'],
  ])('rejects %s as map_style_invalid', (_name, url) => {
    expect(() => parsePackTileUrl(url)).toThrow(expect.objectContaining({ mapFaultKind: 'map_style_invalid', message: 'Invalid local tile URL' }));
  });

  it('fetches the tile through the pack scheme and returns its bytes, also for an empty 204', async () => {
    const ok = respond(200);
    const abort = new AbortController();
    const tile = await packProtocolHandler(schemeUrl, ok)({ url: tileUrl('/p/a.pmtiles', 3, 4, 5) }, abort);
    expect(ok).toHaveBeenCalledWith('/pack/%2Fp%2Fa.pmtiles/3/4/5.mvt', { signal: abort.signal });
    expect(new Uint8Array(tile.data)).toEqual(new Uint8Array([1, 2, 3]));
    const empty = await packProtocolHandler(schemeUrl, respond(204))({ url: tileUrl('/p/a.pmtiles', 3, 4, 5) }, abort);
    expect(empty.data.byteLength).toBe(0);
  });

  it.each([
    [400, 'map_style_invalid'],
    [404, 'map_pack_unreadable'],
    [416, 'map_pack_unreadable'],
    [500, 'map_pack_unreadable'],
  ])('maps status %i to %s', async (status, kind) => {
    const load = packProtocolHandler(schemeUrl, respond(status))({ url: tileUrl('/a', 1, 1, 1) }, new AbortController());
    await expect(load).rejects.toEqual(new MapProtocolError(kind as never, `Local tile request failed with status ${status}`));
    await load.catch((error: MapProtocolError) => expect(error.mapFaultKind).toBe(kind));
  });

  it('reports a failed fetch as unreadable, and lets an abort through unchanged', async () => {
    const refused = vi.fn(async () => Promise.reject(new TypeError('network')));
    await expect(packProtocolHandler(schemeUrl, refused)({ url: tileUrl('/a', 1, 1, 1) }, new AbortController())).rejects.toMatchObject({
      mapFaultKind: 'map_pack_unreadable',
      message: 'The local map pack could not be read',
    });
    const abort = new AbortController();
    const aborted = new DOMException('aborted', 'AbortError');
    const cancelled = vi.fn(async () => {
      abort.abort();
      throw aborted;
    });
    await expect(packProtocolHandler(schemeUrl, cancelled)({ url: tileUrl('/a', 1, 1, 1) }, abort)).rejects.toBe(aborted);
  });
});
