// jsdom has no WebGL: page tests run the map view over this stand-in for the map library, which
// loads at once and draws nothing.
type Handler = (event?: unknown) => void;

class Evented {
  #handlers = new globalThis.Map<string, Set<Handler>>();
  on(type: string, handler: Handler) {
    this.#handlers.set(type, (this.#handlers.get(type) ?? new Set()).add(handler));
    return this;
  }
  once(type: string, handler: Handler) {
    const wrapped: Handler = (event) => {
      this.off(type, wrapped);
      handler(event);
    };
    return this.on(type, wrapped);
  }
  off(type: string, handler: Handler) {
    this.#handlers.get(type)?.delete(handler);
    return this;
  }
  fire(type: string, event?: unknown) {
    for (const handler of [...(this.#handlers.get(type) ?? [])]) handler(event);
  }
}

export class Map extends Evented {
  #center = { lng: 0, lat: 0 };
  #zoom = 0;
  constructor(options: { center: [number, number]; zoom: number }) {
    super();
    this.#center = { lng: options.center[0], lat: options.center[1] };
    this.#zoom = options.zoom;
    queueMicrotask(() => {
      this.fire('style.load');
      this.fire('load');
    });
  }
  painter = { render() {} };
  loaded = () => true;
  getStyle = () => ({ sources: {} });
  getSource = () => undefined;
  isStyleLoaded = () => true;
  getCenter = () => this.#center;
  getZoom = () => this.#zoom;
  project = () => ({ x: 0, y: 0 });
  addSource() {}
  addLayer() {}
  setMinZoom() {}
  fitBounds() {}
  resize() {}
  stop() {}
  flyTo() {}
  remove() {}
}

export class Marker {
  #element: HTMLElement;
  constructor(options: { element: HTMLElement }) {
    this.#element = options.element;
  }
  setLngLat() {
    return this;
  }
  addTo() {
    return this;
  }
  getElement = () => this.#element;
  remove() {}
}

export const addProtocol = () => {};
export const removeProtocol = () => {};
export const prewarm = () => {};
export const setWorkerCount = () => {};
