// The "korvane-pack" tile protocol: tile URLs of local map packs, forwarded to the core's pack
// scheme.
import { PACK_PROTOCOL } from './style/config';

/** A tile failure with the error kind the map view reports it under. */
export class MapProtocolError extends Error {
  constructor(
    readonly mapFaultKind: 'map_style_invalid' | 'map_pack_unreadable',
    message: string,
  ) {
    super(message);
    this.name = 'MapProtocolError';
  }
}

export interface PackTileRequest {
  /** Absolute path of the archive, decoded. */
  archive: string;
  /** z, x and y with its extension, as they stand in the URL. */
  parts: [string, string, string];
}

/** Splits a protocol URL into its archive and tile parts; raises for any other shape. */
export function parsePackTileUrl(url: string): PackTileRequest {
  const invalid = () => new MapProtocolError('map_style_invalid', 'Invalid local tile URL');
  let path: string;
  try {
    path = new URL(url).pathname;
  } catch {
    throw invalid();
  }
  const segments = path.replace(/^\//, '').split('/');
  const [encoded, z, x, y, ...rest] = segments;
  if (!encoded || !z || !x || !y || rest.length > 0) throw invalid();
  let archive: string;
  try {
    archive = decodeURIComponent(encoded);
  } catch {
    throw invalid();
  }
  return { archive, parts: [z, x, y] };
}

/** The error kind of a pack scheme answer that is not OK. */
export function statusFaultKind(status: number): MapProtocolError['mapFaultKind'] {
  return status === 400 ? 'map_style_invalid' : 'map_pack_unreadable';
}

type Fetch = (url: string, init: { signal: AbortSignal }) => Promise<Response>;

/** The protocol's load function over the shell's pack scheme. */
export function packProtocolHandler(packSchemeUrl: (path: string) => string, fetcher: Fetch = (url, init) => fetch(url, init)) {
  return async (request: { url: string }, abort: AbortController): Promise<{ data: ArrayBuffer }> => {
    const { archive, parts } = parsePackTileUrl(request.url);
    let response: Response;
    try {
      response = await fetcher(`${packSchemeUrl(archive)}/${parts.join('/')}`, { signal: abort.signal });
    } catch (error) {
      if (abort.signal.aborted) throw error;
      throw new MapProtocolError('map_pack_unreadable', 'The local map pack could not be read');
    }
    if (!response.ok) {
      throw new MapProtocolError(statusFaultKind(response.status), `Local tile request failed with status ${response.status}`);
    }
    return { data: await response.arrayBuffer() };
  };
}

export const PROTOCOL_NAME = PACK_PROTOCOL;
